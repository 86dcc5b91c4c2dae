/*
 * Checks the built-in table that maps a module name and NID to a function name, where the module
 * must match in case as well and an unknown pair gives no value.
 */
#include <gtest/gtest.h>

#include "runtime/hle_names.hpp"

namespace {

TEST(HleNames, KnownNamesByExactModuleAndNid) {
    const quennivar::HleNameTable table;
    EXPECT_EQ(table.size(), 88u);
    EXPECT_EQ(table.find_name("IoFileMgrForUser", 0x68963324), "sceIoLseek32");
    EXPECT_EQ(table.find_name("UtilsForUser", 0x37FB5C42), "sceKernelGetGPI");
    EXPECT_EQ(table.find_name("LoadExecForUser", 0x4AC57943), "sceKernelRegisterExitCallback");
    EXPECT_EQ(table.find_name("sceNet", 0x39AF39A6), std::nullopt);
    EXPECT_EQ(table.find_name("iofilemgrforuser", 0x109F50BC), std::nullopt);
    EXPECT_EQ(quennivar::hle_key("sceCtrl", 0x1F4011E6), "sceCtrl:0x1F4011E6");
}

TEST(HleNames, InsertReplaces) {
    quennivar::HleNameTable table;
    table.insert("sceCtrl", 0x1F4011E6, "renamed");
    // The pair was already in the table, so inserting it again changes the name and not the count.
    EXPECT_EQ(table.size(), 88u);
    EXPECT_EQ(table.find_name("sceCtrl", 0x1F4011E6), "renamed");
}

}  // namespace
