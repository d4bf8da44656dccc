// Path strings (platform/os/files.h): the last component and joining.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/files.h"

namespace zentro {
namespace {

// Trailing and repeated slashes count as separators, not components, so "a//b//" yields "b". A
// path that is only "/" gives itself back, and an empty path gives an empty string.
TEST(Paths, Components) {
  struct Case {
    std::string path, last;
  };
  const Case cases[] = {{"dir/sub/x.jpg", "x.jpg"},
                        {"dir/sub/x.jpg/", "x.jpg"},
                        {"x.jpg", "x.jpg"},
                        {"/x.jpg", "x.jpg"},
                        {"a//b//", "b"},
                        {"/", "/"},
                        {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
  EXPECT_EQ(appendPathComponent("photos", "a.jpg"), "photos/a.jpg");
  EXPECT_EQ(appendPathComponent("photos/", "a.jpg"), "photos/a.jpg");
  // Three trailing slashes collapse into one separator, while the root below keeps its slash
  // without gaining a second.
  EXPECT_EQ(appendPathComponent("photos///", "a.jpg"), "photos/a.jpg");
  EXPECT_EQ(appendPathComponent("/", "a.jpg"), "/a.jpg");
}

}  // namespace
}  // namespace zentro
