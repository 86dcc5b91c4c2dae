#pragma once
// Tests that draw: one headless GL context and device for a whole suite.

#include <gtest/gtest.h>

#include <optional>

#include "platform/gpu/device.hpp"
#include "platform/gpu/headless_context.hpp"

namespace kelvra2::test {

// One headless context and device for a whole test suite.
class GlSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        context().emplace(true);
        device().emplace();
    }
    static void TearDownTestSuite() {
        device().reset();
        context().reset();
    }
    static std::optional<gpu::HeadlessContext>& context() {
        static std::optional<gpu::HeadlessContext> instance;
        return instance;
    }
    static std::optional<gpu::Device>& device() {
        static std::optional<gpu::Device> instance;
        return instance;
    }
};

}  // namespace kelvra2::test
