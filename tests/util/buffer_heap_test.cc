// Owned CSimpleBuffer blocks come from array new and go back through array delete, and the
// memory file never uses them. The global array operators are replaced to count calls while a
// test watches; they forward to the C heap, so every pairing stays consistent (also under ASan).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "util/mem_buf_file.h"
#include "util/simple_buffer.h"

namespace {

bool g_watching = false;
int g_array_news = 0;
int g_array_deletes = 0;

void* CountedNew(std::size_t n) {
  if (g_watching) ++g_array_news;
  return std::malloc(n == 0 ? 1 : n);
}

void CountedDelete(void* p) {
  if (g_watching && p != nullptr) ++g_array_deletes;
  std::free(p);
}

}  // namespace

void* operator new[](std::size_t n) {
  void* p = CountedNew(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return CountedNew(n);
}
void operator delete[](void* p) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  CountedDelete(p);
}

namespace nimbix {
namespace {

class ArrayHeapWatch : public testing::Test {
 protected:
  void SetUp() override {
    g_array_news = 0;
    g_array_deletes = 0;
    g_watching = true;
  }
  void TearDown() override { g_watching = false; }
};

TEST_F(ArrayHeapWatch, OwnedBlocksUseArrayNewAndDelete) {
  {
    CSimpleBuffer b;
    ASSERT_NE(b.Alloc(100, 1), nullptr);
    EXPECT_EQ(g_array_news, 1);
    ASSERT_NE(b.Alloc(50, 0), nullptr);  // frees the first block
    EXPECT_EQ(g_array_news, 2);
    EXPECT_EQ(g_array_deletes, 1);
    b.Free();
    EXPECT_EQ(g_array_deletes, 2);
    ASSERT_NE(b.Alloc(10, 0), nullptr);
  }  // the destructor frees the last one
  EXPECT_EQ(g_array_news, 3);
  EXPECT_EQ(g_array_deletes, 3);
}

TEST_F(ArrayHeapWatch, BorrowedBlocksAreNeverDeleted) {
  unsigned char host[8] = {};
  {
    CSimpleBuffer b;
    b.Attach(host, sizeof host);
    b.Free();
    b.Attach(host, sizeof host);
  }
  EXPECT_EQ(g_array_news, 0);
  EXPECT_EQ(g_array_deletes, 0);
}

TEST_F(ArrayHeapWatch, MemoryFileUsesTheCHeapOnly) {
  {
    CMemBufFile f;
    ASSERT_EQ(f.Write("abc", 3), 1);
    ASSERT_EQ(f.Write(nullptr, 0), 1);
    char big[3000] = {};
    ASSERT_EQ(f.Write(big, sizeof big), 1);  // realloc
    f.Reset();
    f.Close();
  }
  EXPECT_EQ(g_array_news, 0);
  EXPECT_EQ(g_array_deletes, 0);
}

}  // namespace
}  // namespace nimbix
