/*
 * Checks PListStream, which presents several streams as one continuous stream for reading. The
 * shared fixture joins "abc", an empty stream and "defgh", so list positions 0 to 7 map onto two
 * members with nothing between them.
 */
#include "qutils/liststream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qutils/bufstream.h"
#include "qutils/memstream.h"

namespace {

struct Members {
  std::string a = "abc", c = "defgh";
  PBufStream first, third;
  PMemStream second{2};
  // Declared last, the list is destroyed before the streams it points to.
  PListStream list;
  Members() {
    first.setBuffer(a.data(), 3);
    third.setBuffer(c.data(), 5);
    list.addStream(&first);
    list.addStream(&second);  // empty member
    list.addStream(&third);
  }
};

}  // namespace

TEST(PListStream, ReadsRunAcrossMembersInOrder) {
  Members m;
  EXPECT_EQ(m.list.getStreamCount(), 3);
  EXPECT_EQ(m.list.getStream(1), &m.second);
  ASSERT_EQ(m.list.open(), 0);
  EXPECT_EQ(m.list.isOpen(), 1);
  EXPECT_EQ(m.first.isOpen(), 1);
  EXPECT_EQ(m.list.getSize(), 8);

  char buf[16] = {};
  int n = 0;
  // A short read is no error: 16 bytes are asked for, the call returns 0 and the count says 8.
  EXPECT_EQ(m.list.read(buf, 16, n), 0);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_TRUE(m.list.eof());

  // Position 3 is already the first byte of the third member, since the empty one takes no room.
  // Reading 3 bytes from 2 joins "c" and "de". Seeking to 8 or -3 succeeds, but the read then
  // gives nothing.
  const struct {
    int64_t at;
    int count;
    const char* text;
  } cases[] = {{2, 3, "cde"}, {3, 2, "de"}, {0, 3, "abc"}, {7, 5, "h"}, {8, 4, ""}, {-3, 4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(m.list.seekSet(c.at), 0);
    std::memset(buf, 0, sizeof(buf));
    ASSERT_EQ(m.list.read(buf, c.count, n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.text);
  }
  EXPECT_EQ(m.list.close(), 0);
  EXPECT_EQ(m.list.isOpen(), 0);
  EXPECT_EQ(m.first.isOpen(), 0);
}

TEST(PListStream, SeeksAndTheOperationsThatDoNothing) {
  Members m;
  // The list has not been opened here; seeking works all the same.
  ASSERT_EQ(m.list.seekSet(5), 0);
  EXPECT_EQ(m.list.seekCur(-2), 0);
  EXPECT_EQ(m.list.tell(), 3);
  EXPECT_EQ(m.list.seekCur(-10), 0);  // stops at 0
  EXPECT_EQ(m.list.tell(), 0);
  EXPECT_EQ(m.list.seekEnd(0), 0);
  // An offset of 0 from the end is the last byte, 8 - 1 = 7, so the stream is not yet at its end.
  EXPECT_EQ(m.list.tell(), 7);
  EXPECT_FALSE(m.list.eof());
  // Offsets outside the data are refused and the position stays, whereas seekCur stops at 0.
  EXPECT_EQ(m.list.seekEnd(9), -1);
  EXPECT_EQ(m.list.seekEnd(-1), -1);
  EXPECT_EQ(m.list.tell(), 7);

  // Starting from 5 shows that write sets the count to 0 itself.
  int n = 5;
  EXPECT_EQ(m.list.write("zz", 2, n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(m.a, "abc");
  EXPECT_EQ(m.list.flush(), 0);
  EXPECT_EQ(m.list.truncate(), 0);

  PListStream none;
  EXPECT_EQ(none.getSize(), 0);
  EXPECT_TRUE(none.eof());
  EXPECT_EQ(none.open(), 0);
  char byte = 0;
  EXPECT_EQ(none.read(&byte, 1, n), 0);
  EXPECT_EQ(n, 0);
}

TEST(PListStream, OpenReportsTheFirstFailureLastMemberFirst) {
  Members m;
  ASSERT_EQ(m.second.open(), 0);  // a second open of a memory stream fails with -1
  // A failed open is not rolled back, so members that did open stay open.
  EXPECT_EQ(m.list.open(), -1);
  EXPECT_EQ(m.first.isOpen(), 1);  // the others were still opened
  EXPECT_EQ(m.third.isOpen(), 1);
}
