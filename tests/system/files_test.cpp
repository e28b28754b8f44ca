#include <gmock/gmock.h>

#include <qz/core/binary.h>
#include <qz/system/directory.h>
#include <qz/system/files.h>
#include <qz/system/library.h>
#include <qz/system/match.h>
#include <qz/system/paths.h>

#include "support/environment.h"
#include "support/locations.h"
#include "support/temp_dir.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

TEST(Directory, ListsEveryEntryAndCopiesShareThePosition) {
  const TempDir folder;
  EXPECT_FALSE(Directory(folder.Path()) != Directory());
  EXPECT_EQ(Directory(folder.Path("missing")).Fullpath(), "");

  const std::string hidden = folder.Write("a/.hidden", "");
  folder.Write("a/é/inner", "");
  std::vector<std::string> paths;
  const Directory listing(folder.Path() + "\\a");
  for (const Directory& entry : listing) {
    paths.push_back(toUtf8String(entry.Fullpath()));
    EXPECT_EQ(paths.back(), folder.Path("a/") + toUtf8String(listing.Filename()));
  }
  EXPECT_THAT(paths, testing::UnorderedElementsAre(hidden, folder.Path("a/é")));
  EXPECT_EQ(listing.Filename(), "");
}

TEST(Paths, SkipsEmptyEntriesAndFindsTheFirstRegularFile) {
  const auto entriesOf = [](const Paths& paths) {
    std::vector<std::string> entries;
    for (const StringView entry : paths) entries.push_back(entry.ToString());
    return entries;
  };
  EXPECT_THAT(entriesOf(Paths(";a;;b:c;")), ElementsAre("a", "b:c"));
  EXPECT_THAT(entriesOf(Paths("a;b:c", ':')), ElementsAre("a;b", "c"));
  EXPECT_THAT(entriesOf(Paths(";;")), IsEmpty());

  const TempDir folder;
  folder.Write("a/x/inner", "");
  const std::string wanted = folder.Write("b/c/x", "");
  folder.Write("x", "");
  const std::string folders = "/missing;" + folder.Path("a;") + folder.Path("b\\c;") + folder.Path();
  EXPECT_EQ(Paths::SearchFile(folders, "x"), wanted);
  EXPECT_EQ(Paths::SearchFile(folders, "y"), "");
  EXPECT_FALSE(dirExist(wanted.c_str()));
}

TEST(Files, AppendsAndReportsFailure) {
  const TempDir folder;
  const std::string file = folder.Path("log");
  EXPECT_TRUE(appendToFile(file.c_str(), ZRTUnicodeString()));
  EXPECT_TRUE(fileExist(file.c_str()));
  const Binary chain(std::vector{Binary::Copy("a"), Binary::Copy("b\n")});
  EXPECT_TRUE(appendToFile(file.c_str(), chain));
  EXPECT_TRUE(appendToFile(file.c_str(), ZRTUnicodeString("é")));
  EXPECT_EQ(folder.Read("log"), "ab\né");

  EXPECT_FALSE(appendToFile(folder.Path("missing/log").c_str(), "text"));
  EXPECT_FALSE(appendToFile("/dev/full", "text"));
  EXPECT_FALSE(appendToFile("/dev/full", chain));
}

TEST(Match, OnlyStarAndQuestionMarkAreSpecial) {
  const std::string manyAs(200, 'a');
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"", "", true},
      {"", "a", false},
      {"**", "", true},
      {"?", "", false},
      {"Pool*", "pOOL.1", true},
      {"pool", "pools", false},
      {"*ab*c", "aab/abc", true},
      {"*ab", "aba", false},
      {"a?c", "aéc", true},
      {"*??", "é", false},
      {"[ab]", "a", false},
      {"[a]\\*", "[a]\\x", true},
      {"a;b", "a", false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", manyAs.c_str(), false},
  };
  for (const auto& [pattern, text, expected] : cases)
    EXPECT_EQ(match(pattern, text), expected) << pattern << " " << text;
}

TEST(Library, LoadsByBaseNameAndUnloadsWhatItOwns) {
  const ScopedEnv noPath("PATH", std::nullopt);
  for (const char* name : {"qz_sample_library", "libqz_sample_library", "libqz_sample_library.so"}) {
    std::string error = "stale";
    std::string path;
    const auto library = Library::CreateLibrary(name, error, path, true);
    ASSERT_TRUE(library) << name;
    EXPECT_EQ(error, "");
    EXPECT_EQ(path, binPath("libqz_sample_library.so"));
    EXPECT_EQ(library->GetSymbol<int(int)>("twice")(21), 42);
    EXPECT_EQ(library->GetSymbol<int(int)>("thrice"), nullptr);
  }
  EXPECT_THAT(contentsOf("/proc/self/maps"), Not(HasSubstr("libqz_sample_library")));
  EXPECT_NE(Library::CreateLibrary("", true)->GetSymbol<void>("puts"), nullptr);
}

TEST(Library, TheFirstFileOnThePathDecidesUnlessTheLibraryIsLoaded) {
  // A loaded library stays for the life of the process, so each repetition of this test takes a name of its
  // own.
  static int repetition = 0;
  const std::string name = "qz_copy" + std::to_string(repetition++);
  const TempDir folder;
  const std::string broken = folder.Write("bad/lib" + name + ".so", "no library");
  const std::string good =
      folder.Write("good/" + name + ".so", contentsOf(binPath("libqz_sample_library.so")));
  std::string error;
  std::string path;
  const auto loadWith = [&](const std::string& folders) {
    const ScopedEnv searchPath("PATH", folders);
    return Library::CreateLibrary(name, error, path, false) != nullptr;
  };

  EXPECT_FALSE(loadWith(folder.Path()));
  EXPECT_EQ(error + ", " + path, "error code: 2, lib" + name + ".so");
  EXPECT_FALSE(loadWith(folder.Path("bad:") + folder.Path("good")));
  EXPECT_EQ(error + ", " + path, "error code: 8, " + broken);
  EXPECT_TRUE(loadWith(folder.Path("good:") + folder.Path("bad")));
  EXPECT_TRUE(loadWith(folder.Path("bad")));
  EXPECT_EQ(path, good);
}

}  // namespace
}  // namespace QZ::Testing
