// Input gathering: the argument scan and folder expansion, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "main/gather.h"
#include "tests/support/tool.h"

namespace fs = std::filesystem;

namespace zentro {
namespace {

// Creates or overwrites a one-byte file. The content is no picture, yet such files are listed:
// gatherInputs goes by the name.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(Gather, FolderFilterAndSortOrder) {
  fs::path dir = test::makeScratchDir("gather_sort");
  for (const char* name :
       {"B.JPG", "a.png", "c.jpeg", "10.jpg", "2.jpg", "notes.txt", "._a.jpg", "x.PnG", "jpg", ".jpg"})
    touch(dir / name);
  fs::create_directory(dir / "sub.png");  // a folder with an accepted name is kept
  fs::create_directory(dir / "nested");
  touch(dir / "nested" / "deep.jpg");  // no descent into subfolders
  std::vector<std::string> files = gatherInputs({dir.string()}).files;
  std::vector<std::string> expected;
  // The suffix match ignores case and needs the dot, so "jpg" is dropped while ".jpg" stays;
  // "c.jpeg" is not accepted. Order is by character code, not by number or alphabet: "10.jpg"
  // precedes "2.jpg", "B" precedes "a", and "_" (5F) puts "._a.jpg" before ".jpg" (j is 6A).
  for (const char* name : {"._a.jpg", ".jpg", "10.jpg", "2.jpg", "B.JPG", "a.png", "sub.png", "x.PnG"})
    expected.push_back(dir.string() + "/" + name);
  EXPECT_EQ(files, expected);
}

TEST(Gather, UnicodeSortUsesComposedForm) {
  // "é" decomposed (e + U+0301) sorts as the composed U+00E9, which comes
  // after "f"; names that are not UTF-8 come last, by their bytes.
  std::vector<std::string> names = {"\xff.jpg",
                                    "e\xcc\x81.jpg",
                                    "f.jpg",
                                    "\xc3\xa9"
                                    "a.jpg",
                                    "\xfe.jpg",
                                    "z.jpg",
                                    "e.jpg"};
  sortNames(names);
  // Only the sort key is composed; the names keep their own bytes. By raw bytes the decomposed
  // name would land between "e.jpg" and "f.jpg". Composed, it ties with the next name on é, and
  // "." sorts before "a".
  std::vector<std::string> expected = {"e.jpg",
                                       "f.jpg",
                                       "z.jpg",
                                       "e\xcc\x81.jpg",
                                       "\xc3\xa9"
                                       "a.jpg",
                                       "\xfe.jpg",
                                       "\xff.jpg"};
  EXPECT_EQ(names, expected);

  // Equal keys keep their listing order (stable).
  std::vector<std::string> equal = {"\xc3\xa9.jpg", "e\xcc\x81.jpg"};
  sortNames(equal);
  EXPECT_EQ(equal, (std::vector<std::string>{"\xc3\xa9.jpg", "e\xcc\x81.jpg"}));
  // The reverse order is needed as well: a tie-break that favoured the composed form would pass
  // the first check and fail this one.
  std::vector<std::string> swapped = {"e\xcc\x81.jpg", "\xc3\xa9.jpg"};
  sortNames(swapped);
  EXPECT_EQ(swapped, (std::vector<std::string>{"e\xcc\x81.jpg", "\xc3\xa9.jpg"}));
}

TEST(Gather, ArgumentScan) {
  fs::path dir = test::makeScratchDir("gather_scan");
  touch(dir / "a.jpg");
  touch(dir / "b.png");
  touch(dir / "notes.txt");
  fs::create_directory(dir / "empty");
  // The link sits beside the scratch folder, not inside it. Creating it throws if the name is
  // already taken, which is why the test removes it at the end.
  fs::create_directory_symlink(dir, dir / "../gather_scan_link");
  const std::string d = dir.string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> files;
    bool lips;
  };
  // Filtering applies to folder contents only: notes.txt is skipped in the listing but kept when
  // named directly. A repeated folder is expanded each time, giving five files for three
  // arguments. Trailing separators are trimmed for an existing folder, while a missing path keeps
  // its own. Files found through a link keep the link's path.
  const Case cases[] = {
      {"nothing", {}, {}, false},
      {"only --lips", {"--lips"}, {}, true},
      {"--lips after a path, repeated", {"photo.jpg", "--lips", "--lips"}, {"photo.jpg"}, true},
      {"--segment later is a path",
       {"--lips", "--segment", "video.mp4", "frames"},
       {"--segment", "video.mp4", "frames"},
       true},
      {"trailing separators give one", {d + "//"}, {d + "/a.jpg", d + "/b.png"}, false},
      {"folder twice, file named directly",
       {d, d + "/notes.txt", d},
       {d + "/a.jpg", d + "/b.png", d + "/notes.txt", d + "/a.jpg", d + "/b.png"},
       false},
      {"empty folder adds nothing", {d + "/empty"}, {}, false},
      {"a link to a folder is followed",
       {d + "/../gather_scan_link"},
       {d + "/../gather_scan_link/a.jpg", d + "/../gather_scan_link/b.png"},
       false},
      {"missing paths are kept unchanged", {"no/such/dir/", "x.txt"}, {"no/such/dir/", "x.txt"}, false},
  };
  for (const Case& c : cases) {
    GatheredInputs in = gatherInputs(c.args);
    EXPECT_EQ(in.files, c.files) << c.what;
    EXPECT_EQ(in.lips, c.lips) << c.what;
  }
  // Removes the link itself, not the folder it points to. The checks above are EXPECTs, so a
  // mismatch still reaches this line.
  fs::remove(dir / "../gather_scan_link");
}

}  // namespace
}  // namespace zentro
