#include "platform/files.h"
#include "platform/service_folder.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/tests/support/file_io.h"
#include "platform/tests/support/temp_folder.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempFolder;
using test::write_file;

TEST(ReadRegularFile, reads_a_regular_file_whole) {
    TempFolder dir;
    std::string content(200'000, 'x');
    content += std::string("\0\xff end\r\n", 8);
    write_file(dir / "f", content);
    auto read = read_regular_file(dir / "f", content.size());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->data, content);

    write_file(dir / "empty", "");
    read = read_regular_file(dir / "empty", 0);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->data, std::string());
}

// Who can have written a file the tests made is the OS's own matter (linux/, windows/); what is refused is
// the same everywhere.
TEST(ReadRegularFile, refuses_a_folder_a_missing_file_a_second_name_and_a_file_past_the_bound) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    write_file(dir / "linked", "twice");
    fs::create_hard_link(dir / "linked", dir / "second-name");
    write_file(dir / "past-the-bound", std::string(65, 'x'));
    for (const char* name : {"folder", "missing", "linked", "second-name", "past-the-bound"}) {
        auto read = read_regular_file(dir / name, 64);
        ASSERT_FALSE(read) << name;
        EXPECT_NE(read.error().code, 0) << name;
        EXPECT_FALSE(read.error().message.empty()) << name;
    }
}

TEST(WriteFileNoFollow, creates_and_replaces_the_whole_content) {
    for (bool private_file : {false, true}) {
        TempFolder dir;
        const auto path = dir / "command.json";
        const auto write = [&](std::string_view data) {
            return private_file ? write_private_file(path, data) : write_file_no_follow(path, data);
        };
        ASSERT_TRUE(write("a longer first content"));
        ASSERT_TRUE(write("short"));
        EXPECT_EQ(read_file(path), "short") << private_file;
        ASSERT_TRUE(write(""));
        EXPECT_EQ(read_file(path), "") << private_file;
    }
}

// A second name of another file must end up replaced by a fresh file of ours, the other file untouched.
TEST(WriteFileNoFollow, never_writes_into_a_file_with_another_name) {
    for (bool private_file : {false, true}) {
        TempFolder dir;
        const auto target = dir / "target";
        write_file(target, "untouched");
        fs::create_hard_link(target, dir / "hardlink");
        auto written =
            private_file ? write_private_file(dir / "hardlink", "new") : write_file_no_follow(dir / "hardlink", "new");
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(fs::hard_link_count(dir / "hardlink"), 1u);
        EXPECT_EQ(read_file(dir / "hardlink"), "new");
        EXPECT_EQ(read_file(target), "untouched");
        EXPECT_EQ(fs::hard_link_count(target), 1u);
    }
}

TEST(WriteFileNoFollow, a_folder_at_the_path_or_a_missing_folder_is_an_error) {
    TempFolder dir;
    fs::create_directory(dir / "folder");
    for (const auto& path : {dir / "folder", dir / "missing" / "command.json"}) {
        auto written = write_file_no_follow(path, "x");
        ASSERT_FALSE(written) << path;
        EXPECT_NE(written.error().code, 0) << path;
        EXPECT_FALSE(written.error().message.empty()) << path;
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// The service's own folder, as far as it behaves alike everywhere: made with its parents, the files it provides
// written and read back through it by name, reads bounded, and the folder known again by its path.
TEST(ServiceFolder, provides_writes_and_reads_its_files_by_name) {
    TempFolder dir;
    const auto path = dir / "a" / "b" / "TolmarVPN";
    auto folder = ServiceFolder::open(path);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(folder->path(), path);
    EXPECT_TRUE(folder->is_at(path));
    EXPECT_FALSE(folder->is_at(dir / "a" / "b"));
    EXPECT_FALSE(folder->is_at(dir / "a" / "b" / "missing"));

    ASSERT_TRUE(folder->provide_file("result.json", SharedAccess::read_only));
    ASSERT_TRUE(folder->provide_file("command.json", SharedAccess::none));
    EXPECT_EQ(read_file(path / "result.json"), "");
    ASSERT_TRUE(folder->write_file("result.json", "a longer first answer", SharedAccess::read_only));
    ASSERT_TRUE(folder->write_file("result.json", "short", SharedAccess::read_only));
    EXPECT_EQ(read_file(path / "result.json"), "short");

    // A request of its own stays when the file is provided again.
    write_file(path / "command.json", R"(["up",5])");
    ASSERT_TRUE(folder->provide_file("command.json", SharedAccess::none));
    auto request = folder->read_file("command.json", 8);
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(*request, R"(["up",5])");
    EXPECT_TRUE(folder->check_file("command.json", 8));
    EXPECT_FALSE(folder->read_file("command.json", 7));
    EXPECT_FALSE(folder->check_file("command.json", 7));
    EXPECT_FALSE(folder->read_file("missing.json", 8));
    EXPECT_FALSE(folder->check_file("missing.json", 8));

    // A second name of a file elsewhere is refused, and so is a folder.
    write_file(dir / "elsewhere", "secret");
    fs::create_hard_link(dir / "elsewhere", path / "tolmar.conf");
    EXPECT_FALSE(folder->check_file("tolmar.conf", 64));
    EXPECT_FALSE(folder->read_file("tolmar.conf", 64));
    fs::create_directory(path / "sub");
    EXPECT_FALSE(folder->check_file("sub", 64));

    // Opened again, it is the same folder with the same files.
    auto again = ServiceFolder::open(path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->read_file("result.json", 64).value_or(""), "short");
}

// A file taken is read from the one opening and gone from the folder afterwards, whatever it was; another
// owner's file stays for its owner when a taker is named.
TEST(ServiceFolder, takes_files_out_of_the_folder_as_it_reads_them) {
    TempFolder dir;
    const auto path = dir / "TolmarVPN";
    auto folder = ServiceFolder::open(path);
    ASSERT_TRUE(folder) << folder.error().text();

    write_file(path / "command.json", R"(["up",5])");
    auto taken = folder->take_file("command.json", 64);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(taken->data, R"(["up",5])");
    EXPECT_FALSE(taken->owner.id.empty());
    EXPECT_FALSE(fs::exists(path / "command.json"));
    EXPECT_FALSE(folder->take_file("command.json", 64));

    // Refused, and removed all the same: too large, a folder.
    write_file(path / "command.json", "123456789");
    EXPECT_FALSE(folder->take_file("command.json", 8));
    EXPECT_FALSE(fs::exists(path / "command.json"));
    fs::create_directory(path / "command.json");
    EXPECT_FALSE(folder->take_file("command.json", 8));
    EXPECT_FALSE(fs::exists(path / "command.json"));

    // The taker's own file is taken; a file of someone else's (here: an owner that is not this user's) stays.
    write_file(path / "tolmar.conf", "config");
    FileOwner stranger{"not-" + taken->owner.id, false};
    auto refused = folder->take_file("tolmar.conf", 64, &stranger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "written by another user");
    EXPECT_EQ(read_file(path / "tolmar.conf"), "config");
    auto own = folder->take_file("tolmar.conf", 64, &taken->owner);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(own->data, "config");
    EXPECT_FALSE(fs::exists(path / "tolmar.conf"));
}

// The private subfolder: made when missing, its files written and read by name, removed again; what stood at
// its name is moved aside.
TEST(ServiceFolder, keeps_a_private_folder_of_its_own) {
    TempFolder dir;
    const auto path = dir / "TolmarVPN";
    auto folder = ServiceFolder::open(path);
    ASSERT_TRUE(folder) << folder.error().text();
    write_file(path / "tunnel", "a file");
    auto own = folder->open_private_folder("tunnel");
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_TRUE(fs::is_directory(path / "tunnel"));
    EXPECT_TRUE(own->is_at(path / "tunnel"));
    EXPECT_EQ(own->path(), path / "tunnel");
    ASSERT_TRUE(own->write_file("owner", "me", SharedAccess::none));
    EXPECT_EQ(own->read_file("owner", 64).value_or(""), "me");
    EXPECT_TRUE(own->remove("owner"));
    EXPECT_TRUE(own->remove("owner")) << "a missing entry is no failure";
    EXPECT_FALSE(own->read_file("owner", 64));
    auto again = folder->open_private_folder("tunnel");
    ASSERT_TRUE(again) << again.error().text();
    int moved = 0;
    for (const auto& entry : fs::directory_iterator(path)) {
        moved += entry.path().filename().string().starts_with("tunnel.moved-") ? 1 : 0;
    }
    EXPECT_EQ(moved, 1);
}

// A user's own folder in the service's folder, as far as it behaves alike everywhere (here the service's user
// and the folder's are one): made by its user, listed and claimed by the service as it stands, and read from
// only for the user the name belongs to.
TEST(UserFolder, is_made_by_its_user_and_read_by_the_service_for_that_user_alone) {
    TempFolder dir;
    auto data = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(data) << data.error().text();
    const std::string id = current_user_id();
    ASSERT_TRUE(is_user_id_name(id)) << id;
    const auto path = dir / "TolmarVPN" / path_from_utf8(id);

    EXPECT_FALSE(data->claim_user_folder(id)) << "nothing at the name: the user makes its own";
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(data->claim_user_folder("tunnel"));
    ASSERT_TRUE(prepare_own_folder(path));
    ASSERT_TRUE(prepare_own_folder(path)) << "an existing one is fine";
    ASSERT_TRUE(write_private_file(path / "command.json", R"(["up",5])"));
    auto names = data->entries();
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, std::vector<std::string>{id});

    auto folder = data->claim_user_folder(id);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->path(), path);
    auto read = folder->read_owned("command.json", 64, id);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->data, R"(["up",5])");
    EXPECT_EQ(read->owner.id, id);
    EXPECT_EQ(read_file(path / "command.json"), R"(["up",5])") << "the file stays";
    EXPECT_FALSE(folder->read_owned("missing.json", 64, id));

    // Counted for another user it is refused, and cleared.
    auto refused = folder->read_owned("command.json", 64, "not-" + id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "written by another user");
    EXPECT_FALSE(fs::exists(path / "command.json"));

    ASSERT_TRUE(folder->write_file("result.json", "answer", SharedAccess::read_only));
    EXPECT_EQ(read_file(path / "result.json"), "answer");
}

// A placed file appears whole under its name, replacing one of this user's own, and leaves nothing else.
TEST(PlaceFile, puts_the_whole_content_in_place_by_a_rename) {
    TempFolder dir;
    ASSERT_TRUE(place_file(dir / "command.json", "first request"));
    ASSERT_TRUE(place_file(dir / "command.json", "second"));
    EXPECT_EQ(read_file(dir / "command.json"), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(place_file(dir / "missing" / "command.json", "x"));
}

TEST(ServiceFolder, refuses_a_file_in_the_folders_place_by_moving_it_aside) {
    TempFolder dir;
    write_file(dir / "TolmarVPN", "a file");
    auto folder = ServiceFolder::open(dir / "TolmarVPN");
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_TRUE(fs::is_directory(dir / "TolmarVPN"));
    int moved = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("TolmarVPN.moved-")) {
            ++moved;
            EXPECT_EQ(read_file(entry.path()), "a file");
        }
    }
    EXPECT_EQ(moved, 1);
}

TEST(CreateDirectories, creates_missing_parents_and_accepts_an_existing_folder) {
    TempFolder dir;
    ASSERT_TRUE(tolmar::create_directories(dir / "x" / "y"));
    ASSERT_TRUE(tolmar::create_directories(dir / "x" / "y"));
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
    write_file(dir / "file", "");
    EXPECT_FALSE(tolmar::create_directories(dir / "file"));
    EXPECT_FALSE(tolmar::create_directories(dir / "file" / "sub"));
}

TEST(RemoveFile, removes_a_file_and_reports_a_missing_one) {
    TempFolder dir;
    write_file(dir / "f", "x");
    ASSERT_TRUE(remove_file(dir / "f"));
    EXPECT_FALSE(fs::exists(dir / "f"));
    auto missing = remove_file(dir / "f");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().code, 0);
}

} // namespace
} // namespace tolmar
