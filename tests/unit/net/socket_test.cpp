// Datagram batches on real sockets: a loopback UDP peer, and a Unix datagram pair whose full
// queue stands in for a send that fails part-way through a batch.

#include "net/socket.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "queue_pair.hpp"
#include "udp_peer.hpp"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;

// Datagram i of the batch: its index in every byte.
void fill(DatagramBatch& batch) {
    for (std::size_t i = 0; i < batch.capacity(); ++i) {
        for (std::uint8_t& b : batch.datagram(i)) b = static_cast<std::uint8_t>(i);
    }
}

TEST(DatagramBatch, SendsTheAskedRangeInOrder) {
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    DatagramBatch batch(12, 8);
    ASSERT_EQ(batch.capacity(), 8u);
    fill(batch);

    struct Case {
        std::size_t first;
        std::size_t count;
    };
    for (const Case c : {Case{2, 5}, Case{0, 8}, Case{7, 1}, Case{0, 1}}) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
        const BatchSent result = batch.send(tx.get(), c.first, c.count);
        EXPECT_EQ(result.sent, c.count);
        EXPECT_EQ(result.error, 0);
        const auto got = peer.drain(50ms);
        ASSERT_EQ(got.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(got[i], test::Datagram(12, static_cast<std::uint8_t>(c.first + i))) << "datagram " << i;
        }
    }
}

TEST(DatagramBatch, AFailureAfterTheFirstShowsWhenSentAgainFromThere) {
    test::QueuePair link;
    DatagramBatch batch(200, 512);
    fill(batch);

    // More than the small queue holds: the call stops at the first datagram that finds it full.
    const BatchSent first = batch.send(link.sender.get(), 0, 512);
    ASSERT_GT(first.sent, 0u);
    ASSERT_LT(first.sent, 512u);
    EXPECT_EQ(first.error, 0) << "the system does not say why a batch stopped short";

    // Sent again from there, the lasting failure shows with its error.
    const BatchSent again = batch.send(link.sender.get(), first.sent, 512 - first.sent);
    EXPECT_EQ(again.sent, 0u);
    EXPECT_EQ(again.error, EAGAIN);
    // A single datagram says the same.
    EXPECT_EQ(batch.send(link.sender.get(), first.sent, 1).error, EAGAIN);

    // What went out arrived whole and in order.
    const auto got = link.drain();
    ASSERT_EQ(got.size(), first.sent);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], test::Datagram(200, static_cast<std::uint8_t>(i))) << "datagram " << i;
    }
    // With room again, the rest goes.
    const BatchSent rest = batch.send(link.sender.get(), first.sent, 1);
    EXPECT_EQ(rest.sent, 1u);
}

}  // namespace
}  // namespace velmor::net
