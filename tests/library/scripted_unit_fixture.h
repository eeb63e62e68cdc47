// White-box fixture: the library's state attached in this process, a scripted unit per device.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "brevonix.h"
#include "exchange.h"
#include "load.h"
#include "slots.h"
#include "wire_peer.h"

namespace brvx::test {

class ScriptedUnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testNamespace();
        ASSERT_TRUE(lib::LibraryAttach(nullptr));
    }
    void TearDown() override { lib::LibraryDetach(); }

    // Serves device n and opens its slot as an open unit would be.
    WirePeer& openUnit(unsigned n) {
        auto& peer = peers_[n];
        if (!peer) peer = std::make_unique<WirePeer>(n);
        EXPECT_TRUE(lib::SlotOf(n).deviceHandle.open(lib::SlotOf(n).devicePath.data()));
        return *peer;
    }

    std::map<unsigned, std::unique_ptr<WirePeer>> peers_;
};

}  // namespace brvx::test
