#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace kr7::platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openPipeEnd(int& other) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  other = fds[1];
  return fds[0];
}

TEST(UniqueFdTest, ClosesOnceAndMovedFromClosesNothing) {
  int writeEnd = -1;
  const int readEnd = openPipeEnd(writeEnd);
  ::close(writeEnd);

  struct Case {
    const char* what;
    void (*act)(UniqueFd& owner);
    bool openAfter;  // the descriptor is still open after act
    bool heldAfter;  // the owner still holds one
  };
  const Case cases[] = {
      {"nothing", [](UniqueFd&) {}, true, true},
      {"reset", [](UniqueFd& o) { o.reset(); }, false, false},
      {"reset twice",
       [](UniqueFd& o) {
         o.reset();
         o.reset();
       },
       false, false},
      {"release", [](UniqueFd& o) { ::close(o.release()); }, false, false},
      {"moved out", [](UniqueFd& o) { UniqueFd taker(std::move(o)); }, false, false},
      {"moved and kept",
       [](UniqueFd& o) {
         static UniqueFd keeper;
         keeper = std::move(o);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::dup(readEnd);
    ASSERT_GE(fd, 0);
    {
      UniqueFd owner(fd);
      c.act(owner);
      EXPECT_EQ(isOpen(fd), c.openAfter);
      EXPECT_EQ(owner.valid(), c.heldAfter);
      if (!c.heldAfter) {
        EXPECT_EQ(owner.get(), -1);
      }
    }
    // The owner's end closes only what it still held.
    if (!c.heldAfter && c.openAfter) {
      EXPECT_TRUE(isOpen(fd));
    } else {
      EXPECT_FALSE(isOpen(fd));
    }
  }
  ::close(readEnd);
}

TEST(UniqueFdTest, MoveAssignmentClosesTheOldOne) {
  int a1 = -1;
  int b1 = -1;
  const int a0 = openPipeEnd(a1);
  const int b0 = openPipeEnd(b1);
  ::close(a1);
  ::close(b1);
  UniqueFd first(a0);
  UniqueFd second(b0);
  first = std::move(second);
  EXPECT_FALSE(isOpen(a0));
  EXPECT_EQ(first.get(), b0);
  EXPECT_FALSE(second);
  UniqueFd& same = first;   // through a reference, as self-moves happen in real code
  first = std::move(same);  // self-move keeps it
  EXPECT_TRUE(isOpen(b0));
  first.reset(b0);  // resetting to the held one does not close it
  EXPECT_TRUE(isOpen(b0));
}

}  // namespace
}  // namespace kr7::platform
