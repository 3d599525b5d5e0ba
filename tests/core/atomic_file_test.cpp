/*
 * Exercises replacing a file through a temporary one against a real directory. A TempFile is
 * created beside its target, written durably and then renamed over it; if it is dropped without a
 * successful rename, its destructor removes it. The tests judge each stage by the directory's
 * listing and the target's content. Leftover temporaries from earlier runs are removed by name
 * pattern, and flush_directory is checked for success and failure.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace kelstats::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class AtomicFile : public ::testing::Test {
  protected:
    // The iterator also lists names that start with a dot, so a hidden temporary file shows up in
    // the result.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    test::TempDir dir;
    fs::path target = dir / "kelstats2";
};

TEST_F(AtomicFile, RenamedTemporaryReplacesTheTarget) {
    write_file(target, "old\n");
    auto temp = TempFile::create(target);
    ASSERT_TRUE(temp);
    const fs::path name = fs::path(temp->path()).filename();
    // The temporary file must share the target's directory, because a rename cannot cross file
    // systems.
    EXPECT_EQ(fs::path(temp->path()).parent_path(), dir.path());
    EXPECT_TRUE(name.string().starts_with(".kelstats2.tmp")) << name;
    ASSERT_TRUE(temp->write_durably("new\n"));
    EXPECT_EQ(read_file(target), "old\n");  // untouched until the rename

    ASSERT_TRUE(temp->rename_over(target));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"kelstats2"}));
    EXPECT_TRUE(flush_directory(dir.path()));
}

TEST_F(AtomicFile, TemporaryNotRenamedIsRemoved) {
    write_file(target, "old\n");
    {
        // The inner scope matters: the temporary file is removed when temp is destroyed at its
        // end, and the listing is checked after that.
        auto temp = TempFile::create(target);
        ASSERT_TRUE(temp);
        ASSERT_TRUE(temp->write_durably("abandoned"));
        EXPECT_EQ(entries().size(), 2u);
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"kelstats2"}));

    // A rename that fails leaves the temporary file to be removed in the same way.
    fs::create_directories(dir / "occupied" / "entry");
    {
        auto temp = TempFile::create(target);
        ASSERT_TRUE(temp);
        // A directory with an entry in it cannot be replaced by a file, and the system may report
        // that with either of two errors.
        auto renamed = temp->rename_over(dir / "occupied");
        ASSERT_FALSE(renamed);
        EXPECT_TRUE(renamed.error() == std::errc::is_a_directory ||
                    renamed.error() == std::errc::directory_not_empty)
            << renamed.error().message();
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"kelstats2", "occupied"}));
    EXPECT_EQ(read_file(target), "old\n");
}

TEST_F(AtomicFile, BareNameMeansTheWorkingDirectory) {
    // The working directory belongs to the whole process, so it is restored before the temporary
    // directory goes away and other tests run.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    {
        auto temp = TempFile::create("kelstats2");
        EXPECT_TRUE(temp && fs::path(temp->path()).parent_path() == ".");
        EXPECT_EQ(entries().size(), 1u);
    }
    EXPECT_TRUE(entries().empty());
    fs::current_path(before);
    EXPECT_EQ(directory_of("/etc/sysconfig/kelstats2"), "/etc/sysconfig");
}

TEST_F(AtomicFile, OnlyLeftoversOfTheTargetAreRemoved) {
    struct Case {
        std::string name;
        bool removed;
    };
    // A match needs the leading dot, the target's full name and exactly six letters or digits
    // after "tmp". The ".kelstats2.bak" entry therefore counts as another file's temporary and
    // stays.
    const Case cases[] = {
        {".kelstats2.tmpAb3xZ9", true},      {".kelstats2.tmp000000", true},
        {".kelstats2.tmpAb3xZ", false},    // too short for the pattern
        {".kelstats2.tmpAb3xZ90", false},  // too long
        {".kelstats2.tmpAb-xZ9", false},   // mkostemp uses letters and digits only
        {".kelstats2.bak.tmpAb3xZ9", false}, {"kelstats2.tmpAb3xZ9", false},
    };
    std::set<std::string> kept = {"kelstats2", ".kelstats2.tmpDirect"};
    write_file(target, "");
    fs::create_directory(dir / ".kelstats2.tmpDirect");  // the pattern, but not a file
    for (const Case& c : cases) {
        write_file(dir / c.name, "");
        if (!c.removed) {
            kept.insert(c.name);
        }
    }
    remove_leftover_temporaries(target);
    EXPECT_EQ(entries(), kept);
}

TEST_F(AtomicFile, FlushingAMissingDirectoryFails) {
    auto flushed = flush_directory(dir / "missing");
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kelstats::core
