// PARAM.SFO images from the memory stick are outside input: parsing must stay
// inside the image whatever it claims, and whatever parses serializes and
// parses back to the same entries.

#include <cstdint>
#include <cstdlib>

#include "services/savedata/param_sfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelvra2::utility::ParamSfo;
    const auto sfo = ParamSfo::parse({data, size});
    if (!sfo) return 0;
    // Slots as large as a malformed maximum length would make are not worth
    // serializing here.
    for (const auto& [key, entry] : sfo->entries()) {
        if (entry.max_length > 0x10000 || key.size() > 0x1000) return 0;
    }
    const auto again = ParamSfo::parse(sfo->serialize());
    if (!again || again->entries().size() != sfo->entries().size()) std::abort();
    for (const auto& [key, entry] : sfo->entries()) {
        const auto& other = again->entries().at(key);
        if (other.format != entry.format || other.max_length != entry.max_length || other.data != entry.data)
            std::abort();
    }
    return 0;
}
