// What an idle keep-alive connection keeps after a hostile head: no more than
// after an ordinary request, give or take a little, read from the service's
// resident memory.

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A head just under the limit, of one field per line or of one long field.
std::string hostileHead(bool manyFields) {
  const std::string start = "GET /idle HTTP/1.1\r\nHost: x\r\n";
  const std::size_t room = 1048576 - start.size() - 2 - 64;
  std::string fields;
  if (manyFields) {
    for (std::size_t i = 0; i + 4 <= room; i += 4) fields += "a:\r\n";
  } else {
    fields = "a: " + std::string(room - 5, 'x') + "\r\n";
  }
  return start + fields + "\r\n";
}

TEST(IdleMemory, HostileHeadLeavesNoMoreThanAnOrdinaryRequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  isolateNetwork();
  constexpr int connections = 20;
  // 64 KiB per connection is the bound; as much again is slack for the
  // allocator and the measurement.
  constexpr long boundKiB = connections * 128;
  for (bool manyFields : {true, false}) {
    SCOPED_TRACE(manyFields ? "many tiny fields" : "one long field");
    Workdir dir;
    Service svc(dir, {.mode = "release"});
    ASSERT_TRUE(svc.waitReady());
    std::vector<Connection> conns;
    for (int i = 0; i < connections; ++i) {
      conns.emplace_back();
      ASSERT_TRUE(conns.back().send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(normalizeDate(conns.back().readResponse()), notFound);
    }
    const long ordinary = residentKiB(svc.pid());
    const std::string head = hostileHead(manyFields);
    for (auto& c : conns) {
      ASSERT_TRUE(c.send(head));
      ASSERT_EQ(normalizeDate(c.readResponse()), notFound);
    }
    // Each thread gives its memory back just after its answer has gone out.
    long hostile = residentKiB(svc.pid());
    for (int i = 0; i < 100 && hostile - ordinary >= boundKiB; ++i) {
      std::this_thread::sleep_for(50ms);
      hostile = residentKiB(svc.pid());
    }
    EXPECT_LT(hostile - ordinary, boundKiB) << "after ordinary requests: " << ordinary << " KiB";
  }
}

}  // namespace
}  // namespace stile::test
