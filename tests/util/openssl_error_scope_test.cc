#include "util/openssl_error_scope.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace nimbix {
namespace {

// What a scope's user pushes stays inside the scope; what the host had queued stays queued.
TEST(OpenSslErrorScope, PopsWhatWasPushedInsideAndKeepsWhatWasThere) {
  struct Case {
    const char* name;
    int before;  // host errors queued before the scope
    int inside;  // errors pushed inside it
  };
  const Case cases[] = {{"empty queue, nothing pushed", 0, 0},
                        {"empty queue, errors pushed", 0, 3},
                        {"host errors, nothing pushed", 2, 0},
                        {"host errors, errors pushed", 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    for (int i = 0; i < c.before; ++i) ERR_raise(ERR_LIB_USER, 100 + i);
    {
      OpenSslErrorScope scope;
      for (int i = 0; i < c.inside; ++i) ERR_raise(ERR_LIB_USER, 200 + i);
    }
    for (int i = 0; i < c.before; ++i) EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 100 + i);
    EXPECT_EQ(ERR_get_error(), 0u);
  }
}

TEST(OpenSslErrorScope, NestedScopesEachPopTheirOwn) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 1);
  {
    OpenSslErrorScope outer;
    ERR_raise(ERR_LIB_USER, 2);
    {
      OpenSslErrorScope inner;
      ERR_raise(ERR_LIB_USER, 3);
    }
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 2);
  }
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 1);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
}  // namespace nimbix
