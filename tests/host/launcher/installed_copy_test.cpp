// The installed-copy decisions on made-up system facts: links anywhere on a
// path (whatever other attribute bits they carry), another volume, an
// untrusted folder, missing objects, hard links and copies, trailing
// separators. Every case starts from a machine with a good installation and
// changes one fact.
#include "installed_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/winpath.h"

namespace toravine {
namespace {

constexpr std::uint32_t plain_file = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
constexpr std::uint32_t plain_folder = attribute_folder;
// Each link value is its plain counterpart with the reparse bit added, so a case that swaps one
// for the other changes nothing else about the object.
constexpr std::uint32_t junction = attribute_folder | attribute_reparse_point;
constexpr std::uint32_t file_link = plain_file | attribute_reparse_point;
constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_invalid_name = 123;

// The tests rely only on these two serials being unequal. A file id counts together with its
// volume, so the same id under the other serial is a different file.
constexpr std::uint64_t system_volume = 0x43000000;
constexpr std::uint64_t other_volume = 0x5A000000;

// Each string is built from the one above it. Objects at namespace scope in one file are
// initialised in order of definition, so these three lines must keep their order.
const std::string program_files_folder = "C:\\Program Files";
const std::string folder = program_files_folder + "\\Toravine";
const std::string exe = folder + "\\Toravine.exe";

// Two paths given the same number and volume are hard links to one file; a copy gets a number of
// its own. The volume defaults to the one that holds the Windows folder, so a case names a volume
// only when it is about volumes.
FileIdentity identity(std::uint8_t id, std::uint64_t volume = system_volume) {
    FileIdentity out;
    out.volume_serial = volume;
    out.file_id[0] = id;
    return out;
}

// Only A to Z change, for example 'T' (84) becomes 84 - 65 + 97 = 116, 't'. Bytes outside that
// range, such as those of a UTF-8 accented letter, pass through untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An in-memory machine. Names match without regard to ASCII case, as on
// Windows; a path that ends in a separator names a folder only. Roots have
// no entry, so a decision that read one would fail.
class FakeReader final : public InstalledCopyReader {
public:
    struct Object {
        std::uint32_t attributes = 0;
        FileIdentity identity;
    };

    // Builds the good installation that the cases then spoil. The four objects have different ids
    // on one volume, so none of them passes for another, and the running program is the installed
    // one. A new check in the decisions may need a new fact here, or every case will fail for the
    // same reason.
    FakeReader() {
        put("C:\\Program Files", plain_folder, identity(1));
        put(folder, plain_folder, identity(2));
        put(exe, plain_file, identity(3));
        put("C:\\Windows", plain_folder, identity(4));
        system_root_path = "C:\\Windows";
        program_files_path = program_files_folder;
        trusted.insert(lower_ascii(folder));
        running = exe;
    }

    // Adds the object or replaces the one already there. Parent folders are not created, so a case
    // that places a file in a new folder must put that folder too; otherwise a walk along the path
    // meets a missing component.
    void put(std::string_view path, std::uint32_t attributes, FileIdentity id) {
        objects[key(path)] = Object{attributes, id};
    }
    // Takes away this one entry only. Objects below a removed folder stay in the map and can still
    // be found by their full path.
    void remove(std::string_view path) { objects.erase(key(path)); }
    // Gives the stored object itself, so a case can change its attributes and keep its identity. A
    // path with no entry throws std::out_of_range, which stops a mistyped case from passing
    // unnoticed.
    Object& at(std::string_view path) { return objects.at(key(path)); }

    Result<std::uint32_t> attributes(std::string_view path) const override {
        const auto found = find(path);
        if (!found) return fail(found.error());
        return found->attributes;
    }

    // Uses the same lookup as attributes(), so the two calls cannot disagree about whether a path
    // exists, can be read or carries a reparse bit.
    Result<ObjectFacts> object(std::string_view path) const override {
        const auto found = find(path);
        if (!found) return fail(found.error());
        return ObjectFacts{found->attributes, found->identity};
    }

    // Goes through object() rather than returning fixed facts, so a case that turns the Windows
    // folder into a junction or moves it is seen here as well.
    Result<ObjectFacts> system_root() const override {
        if (!system_root_path) return fail(Error::win32(error_file_not_found, "open"));
        return object(*system_root_path);
    }

    // An unset path is a failure, while an empty one is a successful answer with no text in it;
    // the cases try both. The text is handed over as stored, including any separator at its end.
    Result<std::string> program_files() const override {
        if (!program_files_path) return fail(Error::other("known folder", 0x80070002));
        return *program_files_path;
    }

    // The question is recorded before it is answered, so a refusal is recorded too. The match
    // ignores ASCII case but, unlike the object lookup, does not go through key(): the folder's
    // path with a separator added would not be found in the set.
    bool machine_folder_trusted(std::string_view path) const override {
        trust_asked.push_back(std::string(path));
        return trusted.contains(lower_ascii(path));
    }

    Result<std::string> running_exe() const override {
        if (!running) return fail(Error::win32(error_invalid_name, "module path"));
        return *running;
    }

    std::optional<std::string> system_root_path;
    std::optional<std::string> program_files_path;
    std::set<std::string> trusted;
    std::optional<std::string> running;
    // Entries must already have the form that key() makes, such as "c:\\program files": lower
    // case, one backslash between parts and none at the end. Anything else would never match.
    std::set<std::string> unreadable;  // keys that answer "access denied"
    // Holds the paths in the order and spelling they were asked in. It is mutable because the
    // reader's methods are const.
    mutable std::vector<std::string> trust_asked;

private:
    // Joins the lower-cased components with single backslashes, so different spellings of a path
    // lead to one entry. "C:/Program Files/Toravine/" is meant to reach the same object as the
    // constant folder.
    static std::string key(std::string_view path) {
        std::string out;
        for (const std::string_view part : winpath::components(path)) {
            if (!out.empty()) out.push_back('\\');
            out += lower_ascii(part);
        }
        return out;
    }

    Result<Object> find(std::string_view path) const {
        const std::string k = key(path);
        // This check comes before the search, so a name marked unreadable answers "access denied"
        // whether or not it has an entry.
        if (unreadable.contains(k)) return fail(Error::win32(error_access_denied, "open"));
        const auto it = objects.find(k);
        if (it == objects.end()) return fail(Error::win32(error_file_not_found, "open"));
        // The key has lost the trailing separator, so it must be looked for in the path as given.
        // The exe's path with a backslash after it finds the exe's entry, sees no folder bit and
        // fails as an invalid name. A junction has the folder bit and is still found, which leaves
        // its refusal to the decision under test.
        const bool names_folder = !path.empty() && (path.back() == '\\' || path.back() == '/');
        if (names_folder && (it->second.attributes & attribute_folder) == 0) {
            return fail(Error::win32(error_invalid_name, "open"));
        }
        return it->second;
    }

    std::map<std::string, Object> objects;
};

using Change = std::function<void(FakeReader&)>;

// For cases that keep the good installation. An empty std::function in the table would throw when
// the loop calls it, so a real function that does nothing is needed.
void nothing(FakeReader&) {}

TEST(InstalledCopy, FileIdentityRefusesEveryLinkWhateverItsOtherBits) {
    const struct {
        const char* name;
        std::uint32_t attributes;
        bool identified;
    } cases[] = {
        {"plain folder", plain_folder, true},
        {"plain file", plain_file, true},
        {"read-only hidden system folder", plain_folder | 0x1 | 0x2 | 0x4, true},
        {"junction", junction, false},
        {"file symbolic link", file_link, false},
        {"reparse bit alone", attribute_reparse_point, false},
        {"every bit", 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader;
        // Only the attributes change. The folder keeps id 2, which is the identity a successful
        // call must return.
        reader.at(folder).attributes = c.attributes;
        const auto got = file_identity(reader, folder);
        if (c.identified) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, identity(2));
        } else {
            ASSERT_FALSE(got.has_value());
            // A link is refused with an error of its own, which callers can tell from a failure to
            // open the object.
            EXPECT_EQ(got.error(), Error::other("reparse point"));
        }
    }

    // A failure to open is the system's error, passed on.
    const auto missing = file_identity(FakeReader(), folder + "\\missing.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::Win32);
    EXPECT_EQ(missing.error().code, error_file_not_found);
}

TEST(InstalledCopy, NoLinkInPathExaminesEveryComponentButTheRoot) {
    const struct {
        const char* name;
        std::string path;
        Change change;
        // True needs more than the absence of links: a component that is missing or cannot be
        // read, a dot component and a path without a full root are all expected to give false.
        bool plain;
    } cases[] = {
        {"plain file", exe, nothing, true},
        {"plain folder", folder, nothing, true},
        {"letter case differs", "c:\\PROGRAM FILES\\toravine\\TORAVINE.EXE", nothing, true},
        {"one trailing separator", folder + "\\", nothing, true},
        {"two trailing separators", folder + "\\\\", nothing, true},
        {"forward slashes", "C:/Program Files/Toravine/", nothing, true},
        {"the root alone", "C:\\", nothing, true},
        {"the file is a link", exe, [](FakeReader& r) { r.at(exe).attributes = file_link; }, false},
        {"the folder is a junction", exe, [](FakeReader& r) { r.at(folder).attributes = junction; }, false},
        {"junction with separators after it", folder + "\\\\",
         [](FakeReader& r) { r.at(folder).attributes = junction; }, false},
        {"junction just below the root", exe, [](FakeReader& r) { r.at(program_files_folder).attributes = junction; },
         false},
        {"reparse bit without the folder bit", exe,
         [](FakeReader& r) { r.at(program_files_folder).attributes = attribute_reparse_point; }, false},
        {"the file is missing", exe, [](FakeReader& r) { r.remove(exe); }, false},
        {"a folder on the way is missing", exe, [](FakeReader& r) { r.remove(program_files_folder); }, false},
        {"a missing folder with a separator after it", folder + "\\", [](FakeReader& r) { r.remove(folder); }, false},
        {"a folder cannot be read", exe, [](FakeReader& r) { r.unreadable.insert("c:\\program files"); }, false},
        {"a dot component", "C:\\Program Files\\.\\Toravine", nothing, false},
        {"a dot-dot component", "C:\\Program Files\\Toravine\\..\\Toravine", nothing, false},
        {"relative", "Program Files\\Toravine", nothing, false},
        {"rooted without a drive", "\\Program Files\\Toravine", nothing, false},
        {"empty", "", nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader;
        c.change(reader);
        EXPECT_EQ(no_link_in_path(reader, c.path), c.plain) << c.path;
    }

    // A share's root is not examined either; what lies below it is.
    FakeReader reader;
    // The share's root is deliberately given no entry. If the walk read it, the lookup would fail
    // and the first expectation below would not hold.
    reader.put("\\\\server\\share\\x", plain_folder, identity(9));
    EXPECT_TRUE(no_link_in_path(reader, "\\\\server\\share\\x"));
    reader.at("\\\\server\\share\\x").attributes = junction;
    EXPECT_FALSE(no_link_in_path(reader, "\\\\server\\share\\x"));
}

TEST(InstalledCopy, SameFileNeedsOneIdentityAndNoLinkOnEitherPath) {
    const std::string other = "C:\\Other";
    const std::string twin = other + "\\Toravine.exe";
    const struct {
        const char* name;
        Change change;
        std::string a, b;
        bool same;
    } cases[] = {
        {"the file itself", nothing, exe, exe, true},
        {"in another letter case", nothing, exe, "C:\\PROGRAM FILES\\TORAVINE\\toravine.exe", true},
        {"a hard link elsewhere",
         [&](FakeReader& r) {
             r.put(other, plain_folder, identity(7));
             // Id 3 on the default volume is the exe's own identity, which makes the twin a hard
             // link. The copy in the next case gets id 8 and so differs.
             r.put(twin, plain_file, identity(3));
         },
         exe, twin, true},
        {"a copy elsewhere",
         [&](FakeReader& r) {
             r.put(other, plain_folder, identity(7));
             r.put(twin, plain_file, identity(8));
         },
         exe, twin, false},
        {"the same file id on another volume",
         [&](FakeReader& r) {
             r.put(other, plain_folder, identity(7));
             // The id equals the exe's and only the volume differs, so a comparison that left out
             // the serial would wrongly call them the same.
             r.put(twin, plain_file, identity(3, other_volume));
         },
         exe, twin, false},
        {"reached through a junction",
         [&](FakeReader& r) {
             // The twin below still has the exe's identity, so the junction on its path is the
             // only reason for the expected false.
             r.put(other, junction, identity(7));
             r.put(twin, plain_file, identity(3));
         },
         exe, twin, false},
        {"a link to itself", [](FakeReader& r) { r.at(exe).attributes = file_link; }, exe, exe, false},
        {"a missing file", [](FakeReader& r) { r.remove(exe); }, exe, exe, false},
        {"a file and its folder", nothing, exe, folder, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader;
        c.change(reader);
        EXPECT_EQ(same_file(reader, c.a, c.b), c.same);
        // Asked again with the paths swapped, since a link or a missing file on either side must
        // give the same answer.
        EXPECT_EQ(same_file(reader, c.b, c.a), c.same);
    }
}

// Each case changes one fact of the good installation; the three lookups
// must all agree with it.
TEST(InstalledCopy, InstallationFolderIsPlainOnTheSystemVolumeAndTrusted) {
    const struct {
        const char* name;
        Change change;
        // The expected folder, or nothing for a refusal. In the rows below, folder is the constant
        // at the top, not this member. The path must come out in that exact spelling even when the
        // Program Files path ends in a separator.
        std::optional<std::string> folder;
    } cases[] = {
        {"good", nothing, folder},
        {"Program Files with a separator after it", [](FakeReader& r) { r.program_files_path = "C:\\Program Files\\"; },
         folder},
        {"no Program Files folder known", [](FakeReader& r) { r.program_files_path.reset(); }, std::nullopt},
        {"an empty Program Files path", [](FakeReader& r) { r.program_files_path = ""; }, std::nullopt},
        {"no Toravine folder",
         [](FakeReader& r) {
             // Both entries go, because removing the folder alone would leave the exe behind as an
             // object without a parent.
             r.remove(exe);
             r.remove(folder);
         },
         std::nullopt},
        {"the folder is a junction", [](FakeReader& r) { r.at(folder).attributes = junction; }, std::nullopt},
        {"Program Files is a junction", [](FakeReader& r) { r.at(program_files_folder).attributes = junction; },
         std::nullopt},
        {"the folder carries the reparse bit alone",
         [](FakeReader& r) { r.at(folder).attributes = attribute_reparse_point; }, std::nullopt},
        {"the folder lies on another volume", [](FakeReader& r) { r.at(folder).identity = identity(2, other_volume); },
         std::nullopt},
        {"the system root cannot be opened", [](FakeReader& r) { r.system_root_path.reset(); }, std::nullopt},
        {"the system root is a link", [](FakeReader& r) { r.at("C:\\Windows").attributes = junction; }, std::nullopt},
        {"the folder is not trusted", [](FakeReader& r) { r.trusted.clear(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader;
        c.change(reader);
        EXPECT_EQ(installation_folder(reader), c.folder);
        // No case here touches the running program or the exe's own entry, so all three answers
        // depend on the folder alone.
        EXPECT_EQ(is_installed_exe(reader), c.folder.has_value());
        EXPECT_EQ(installed_exe_path(reader), c.folder ? std::optional<std::string>(exe) : std::nullopt);
    }
}

TEST(InstalledCopy, TrustIsAskedOfThePlainFolderOnTheSystemVolumeOnly) {
    FakeReader good;
    ASSERT_EQ(installation_folder(good), folder);
    // Exactly one question, in the original letter case.
    EXPECT_EQ(good.trust_asked, std::vector<std::string>{folder});

    // The cheaper checks come first: a junction or another volume is refused
    // before the stored descriptor is read.
    FakeReader linked;
    linked.at(folder).attributes = junction;
    EXPECT_EQ(installation_folder(linked), std::nullopt);
    // The folder is still in the trusted set, and the result would be empty in either order of
    // checks. Only this list shows that the question was not asked.
    EXPECT_TRUE(linked.trust_asked.empty());
    FakeReader elsewhere;
    elsewhere.at(folder).identity = identity(2, other_volume);
    EXPECT_EQ(installation_folder(elsewhere), std::nullopt);
    EXPECT_TRUE(elsewhere.trust_asked.empty());
}

TEST(InstalledCopy, InstalledExeIsThatFileInThatFolder) {
    const std::string other = "C:\\Other";
    const std::string twin = other + "\\Toravine.exe";
    const struct {
        const char* name;
        Change change;
        bool installed;
    } cases[] = {
        {"the installed file", nothing, true},
        {"the installed file in another letter case",
         [](FakeReader& r) { r.running = "c:\\program files\\TORAVINE\\toravine.EXE"; }, true},
        {"a hard link in another folder",
         [&](FakeReader& r) {
             // The running file is the installed one by identity, 3 on the same volume, but its
             // folder has id 7 instead of 2. The folder therefore has to be compared as well as
             // the file.
             r.put(other, plain_folder, identity(7));
             r.put(twin, plain_file, identity(3));
             r.running = twin;
         },
         false},
        {"a copy in another folder",
         [&](FakeReader& r) {
             r.put(other, plain_folder, identity(7));
             r.put(twin, plain_file, identity(8));
             r.running = twin;
         },
         false},
        {"the installed file through a junction",
         [&](FakeReader& r) {
             // The junction carries the real folder's id 2, and the file below it the exe's id 3.
             // Every identity matches, and only the reparse bit on the way gives the detour away.
             r.put(other, junction, identity(2));
             r.put(twin, plain_file, identity(3));
             r.running = twin;
         },
         false},
        {"another file in the installation folder",
         [](FakeReader& r) {
             // The opposite of the hard link: the folder is right but the file has id 5, so being
             // in the folder is not enough.
             r.put(folder + "\\Other.exe", plain_file, identity(5));
             r.running = folder + "\\Other.exe";
         },
         false},
        {"the installed exe is missing", [](FakeReader& r) { r.remove(exe); }, false},
        {"the installed exe is a link", [](FakeReader& r) { r.at(exe).attributes = file_link; }, false},
        {"the running exe is unknown", [](FakeReader& r) { r.running.reset(); }, false},
        {"the running exe is a bare name", [](FakeReader& r) { r.running = "Toravine.exe"; }, false},
        {"the folder is not trusted", [](FakeReader& r) { r.trusted.clear(); }, false},
        {"the folder lies on another volume",
         [](FakeReader& r) {
             // Folder and exe move together and still agree with each other. What no longer agrees
             // is the volume of the Windows folder.
             r.at(folder).identity = identity(2, other_volume);
             r.at(exe).identity = identity(3, other_volume);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader;
        c.change(reader);
        EXPECT_EQ(is_installed_exe(reader), c.installed);
    }
}

TEST(InstalledCopy, InstalledExePathNeedsTheFileAsItself) {
    FakeReader reader;
    EXPECT_EQ(installed_exe_path(reader), exe);
    // The folder stays good through the whole test, so the changes in the answer come from the
    // exe's entry: first a link, then missing.
    reader.at(exe).attributes = file_link;
    EXPECT_EQ(installed_exe_path(reader), std::nullopt);
    reader.remove(exe);
    EXPECT_EQ(installed_exe_path(reader), std::nullopt);
}

TEST(InstalledCopy, ExeAtPathIsTheRunningFileInThatFolder) {
    const std::string elsewhere = "C:\\Users\\u\\Downloads";
    const std::string running = elsewhere + "\\Toravine.exe";
    const std::string twin = "C:\\Users\\u\\Toravine.exe";
    const struct {
        const char* name;
        std::string path;
        bool same;
    } cases[] = {
        {"the running file", running, true},
        {"in another letter case", "c:\\users\\U\\downloads\\TORAVINE.exe", true},
        {"a hard link in another folder", twin, false},
        {"a separator after the name", running + "\\", false},
        {"a root", "C:\\", false},
        {"a bare name", "Toravine.exe", false},
        {"a missing file", elsewhere + "\\Other.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader;
        // Every folder down to the running file needs an entry, because a missing one would count
        // against the path. This place is not in the trusted set, so a match here does not depend
        // on an installation.
        reader.put("C:\\Users", plain_folder, identity(20));
        reader.put("C:\\Users\\u", plain_folder, identity(21));
        reader.put(elsewhere, plain_folder, identity(22));
        reader.put(running, plain_file, identity(23));
        // The same id 23 as the running file, but in the folder with id 21 instead of 22. The file
        // matches and the folder does not, so the expected answer is false.
        reader.put(twin, plain_file, identity(23));
        reader.running = running;
        EXPECT_EQ(is_exe_at(reader, c.path), c.same) << c.path;
    }
}

}  // namespace
}  // namespace toravine
