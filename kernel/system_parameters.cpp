/*
 * Answers the guest's questions about system settings through two sceUtility handlers, one for
 * integer parameters and one for the nickname. The integers are put in a table once, at
 * registration, from the given time zone and language, and the handler keeps its own copy. Both
 * handlers check the id and the guest's buffer before writing, and report every refusal with the
 * same error code.
 */
#include "kernel/system_parameters.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "kernel/errors.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::modules {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::HleHandler;
using quennivar::Runtime;
using quennivar::set_result;

constexpr std::uint32_t kNicknameId = 1;
// Table positions are the id less this: the time zone, id 6, sits at index 4 and the language, id
// 8, at index 6.
constexpr std::uint32_t kFirstIntegerId = 2;
constexpr std::uint32_t kTimeZoneId = 6;
constexpr std::uint32_t kLanguageId = 8;
// The nickname with its terminating NUL.
constexpr std::string_view kNickname{"Player", 7};

constexpr unsigned kFirstLanguage = 1;
constexpr unsigned kLastLanguage = 5;
constexpr unsigned kDefaultLanguage = 1;

// Integer parameters 2 to 9.
using IntegerTable = std::array<std::uint32_t, 8>;

IntegerTable integer_table(int time_zone, unsigned language) {
    // An out-of-range language is replaced rather than refused: 0 and 6 both become 1.
    if (language < kFirstLanguage || language > kLastLanguage) language = kDefaultLanguage;
    IntegerTable table = {0, 1, 1, 1, 0, 0, 0, 1};
    // A negative offset is stored as its two's complement word, so -300 becomes 0xFFFFFED4.
    table[kTimeZoneId - kFirstIntegerId] = static_cast<std::uint32_t>(time_zone);
    table[kLanguageId - kFirstIntegerId] = language;
    return table;
}

std::optional<std::uint32_t> integer_parameter(const IntegerTable& table, std::uint32_t id) {
    // Id 9 maps to index 7, the last one, and 10 is refused. The first test keeps ids 0 and 1 from
    // wrapping round in the unsigned subtraction.
    if (id < kFirstIntegerId || id - kFirstIntegerId >= table.size()) return std::nullopt;
    return table[id - kFirstIntegerId];
}

}  // namespace

void register_system_parameters(Runtime& runtime, int time_zone, unsigned language) {
    using Row = quennivar::HleBinding;
    // In the order the registry file lists them.
    const Row rows[] = {
        {0xA5DA2406,  // integer parameter: a0 id, a1 result word
         [table = integer_table(time_zone, language)](Runtime& rt, AllegrexContext& ctx) {
             const std::optional<std::uint32_t> value = integer_parameter(table, arg(ctx, 0));
             const std::uint32_t address = arg(ctx, 1);
             // Checked together before the write, so a refused call leaves guest memory as it was.
             if (!value || !rt.memory.valid_range(address, 4)) {
                 return set_result(ctx, kernel::kErrorUtilityInvalidParameterId);
             }
             rt.memory.write32_checked(address, *value);
             set_result(ctx, 0);
         }},
        {0x34B78343,  // string parameter: a0 id, a1 buffer, a2 buffer length
         [](Runtime& rt, AllegrexContext& ctx) {
             const std::uint32_t address = arg(ctx, 1);
             // The nickname is never cut short: it needs 7 bytes with its NUL, so a buffer length
             // of 6 is refused.
             if (arg(ctx, 0) != kNicknameId || arg(ctx, 2) < kNickname.size() ||
                 !rt.memory.valid_range(address, kNickname.size())) {
                 return set_result(ctx, kernel::kErrorUtilityInvalidParameterId);
             }
             // The view's size counts the NUL, so the loop writes the terminator as well.
             for (std::size_t i = 0; i < kNickname.size(); ++i) {
                 rt.memory.write8_checked(address + static_cast<std::uint32_t>(i),
                                          static_cast<std::uint8_t>(kNickname[i]));
             }
             set_result(ctx, 0);
         }},
    };
    quennivar::register_hle_table(runtime, "sceUtility", rows);
}

}  // namespace kelvra2::modules
