// The packer's system half on Windows: the app folder opened once, as
// itself, and walked through handles. Each folder is listed through its own
// handle and each entry opened relative to it without following a link; what
// an entry is, is read through the handle to the entry and decided by
// judge_entry. A file is read later through the folder handle it was listed
// in, so a folder swapped for a link meanwhile never leads the read outside.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "app_entry.h"
#include "long_path.h"
#include "pack_platform.h"
#include "packer_detail.h"
#include "win/folder_handle.h"
#include "win/handles.h"
#include "win/wide.h"

namespace toravine::pack::platform {
namespace fs = std::filesystem;
using detail::chunk_size;
using detail::os_failure;
using detail::refusal;
using detail::utf8_path;

namespace {

// Opening with these modes keeps no other program out: a folder or file held open here can still
// be written, renamed or deleted meanwhile. A handle therefore pins the object it was opened on,
// but not that object's contents or its name.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The stream query answers in one buffer; a file with more streams than fit
// asks for a bigger one, up to this size.
constexpr std::size_t largest_stream_buffer = std::size_t{16} << 20;

// Where a file the walk found is read from: its name in the open folder it
// was listed in.
struct FileInFolder {
    // Shared by the entries listed in the same folder, so the folder's handle stays open as long
    // as one AppFile still refers to it, even after walk() has returned from that folder.
    std::shared_ptr<const win::UniqueFile> folder;
    // Kept in the listing's own UTF-16, so that the later open asks for the very name that was
    // listed, without a round trip through UTF-8.
    std::wstring name;
};

int code_of(const Error& error) {
    return static_cast<int>(error.code);
}

// The data streams of the object behind `object`, as the system names them.
Result<std::vector<std::string>> stream_names(HANDLE object) {
    // Held as 64-bit words because FILE_STREAM_INFO contains 64-bit sizes and the buffer must be
    // aligned for them. The first try is 64 KiB, which is 8192 words.
    std::vector<std::uint64_t> storage((std::size_t{64} << 10) / sizeof(std::uint64_t));
    for (;;) {
        const std::size_t size = storage.size() * sizeof(std::uint64_t);
        if (::GetFileInformationByHandleEx(object, FileStreamInfo, storage.data(), static_cast<DWORD>(size))) break;
        const DWORD error = ::GetLastError();
        // A folder without streams answers with the end of the list.
        if (error == ERROR_HANDLE_EOF || streams_unsupported(error)) return std::vector<std::string>{};
        // A buffer that is too small gives ERROR_MORE_DATA, and the query starts over with twice
        // the room: 64 KiB, 128 KiB and so on, eight doublings up to 16 MiB. If that is not enough
        // either, the call fails instead of returning part of the list as if it were the whole.
        if (error != ERROR_MORE_DATA || size >= largest_stream_buffer)
            return fail(Error::win32(error, "GetFileInformationByHandleEx(FileStreamInfo)"));
        storage.resize(storage.size() * 2);
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(storage.data());
    const std::size_t size = storage.size() * sizeof(std::uint64_t);
    constexpr std::size_t name_offset = offsetof(FILE_STREAM_INFO, StreamName);
    std::vector<std::string> names;
    // Follows the records by NextEntryOffset, which counts from the start of the current record
    // and is 0 in the last one. The fixed part and then the name are checked against the buffer's
    // size before they are copied.
    for (std::size_t at = 0;;) {
        if (at + name_offset > size) return fail(Error::invalid_data("stream record out of bounds"));
        FILE_STREAM_INFO record;
        // Copies just the fields before StreamName, so a short last record near the buffer's end
        // is not read past it. The name follows those fields without a terminator and is copied on
        // its own below.
        std::memcpy(&record, bytes + at, name_offset);
        const std::size_t name_bytes = record.StreamNameLength;
        if (name_bytes % sizeof(wchar_t) != 0 || at + name_offset + name_bytes > size)
            return fail(Error::invalid_data("stream record out of bounds"));
        // StreamNameLength counts bytes, not characters: the 14 bytes of "::$DATA" make 7 wchar_t.
        // An odd length was refused above.
        std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), bytes + at + name_offset, name_bytes);
        names.push_back(win::from_wide(name));
        if (record.NextEntryOffset == 0) break;
        at += record.NextEntryOffset;
    }
    return names;
}

// The facts judge_entry decides on, read through the object's own handle.
// A link's streams are not read: it is refused as a link.
Result<EntryFacts> facts_of(HANDLE object, std::uint32_t listed_attributes, bool name_is_utf16) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof tag))
        return fail(Error::win32(::GetLastError(), "GetFileInformationByHandleEx(FileAttributeTagInfo)"));
    EntryFacts facts;
    facts.attributes = tag.FileAttributes;
    facts.listed_attributes = listed_attributes;
    facts.reparse_tag = tag.ReparseTag;
    facts.name_is_utf16 = name_is_utf16;
    // Either source is enough, the attributes read through the handle or those from the listing.
    // The streams stay empty in this case, which does not mean that the object has none.
    if (((facts.attributes | listed_attributes) & entry_bits::reparse_point) != 0) return facts;
    auto streams = stream_names(object);
    if (!streams) return fail(streams.error());
    facts.streams = std::move(*streams);
    return facts;
}

// EndOfFile is the file's length in bytes, not the space it takes on disk. The size the walk takes
// here becomes the limit that AppFileReader::read() and finish() hold the file to.
Result<std::uint64_t> size_of(HANDLE object) {
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(object, FileStandardInfo, &standard, sizeof standard))
        return fail(Error::win32(::GetLastError(), "GetFileInformationByHandleEx(FileStandardInfo)"));
    return static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
}

// `level` counts the folders between the app folder and `folder`.
Status walk(const std::shared_ptr<const win::UniqueFile>& folder, const fs::path& dir, const std::string& prefix,
            std::size_t level, std::vector<AppFile>& files) {
    // A failure here or anywhere below ends the whole walk. The list of files may hold some
    // entries by then, which walk_app_folder drops.
    const auto entries = win::list_through(folder->get());
    if (!entries) return fail(os_failure(dir.string(), "cannot list the folder", code_of(entries.error())));
    for (const win::ListedEntry& entry : *entries) {
        bool valid = true;
        // A name that is not valid UTF-16 is not refused here: the flag goes on to judge_entry
        // with the other facts, as name_is_utf16.
        const std::string name = win::from_wide(entry.name, &valid);
        const fs::path full = dir / utf8_path(name);
        const std::string where = full.string();
        // The path below the app folder, with "/" between names: "b.dll" found in the folder "bin"
        // becomes "bin/b.dll", while a file directly in the app folder has an empty prefix and
        // keeps its bare name.
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        // Attributes are all that is needed to judge the entry. The contents are opened later, by
        // AppFileReader::open, through the same folder handle.
        auto child = win::open_relative(folder->get(), entry.name, FILE_READ_ATTRIBUTES);
        if (!child) return fail(os_failure(where, "cannot open", code_of(child.error())));
        const auto facts = facts_of(child->get(), entry.attributes, valid);
        if (!facts) return fail(os_failure(where, "cannot read its type", code_of(facts.error())));
        const auto kind = judge_entry(where, *facts);
        if (!kind) return fail(kind.error());
        if (*kind == EntryKind::Folder) {
            // Checked before the descent, so the recursion and the folder handles it holds go no
            // deeper than check_folder_level allows. A folder directly in the app folder has level
            // 1, one inside that has level 2.
            if (auto deep = check_folder_level(where, level + 1); !deep) return deep;
            // The handle that was just judged is the one passed on for listing, so nothing can
            // take the folder's place between the two steps.
            const auto inner = std::make_shared<const win::UniqueFile>(std::move(*child));
            if (auto walked = walk(inner, full, rel, level + 1, files); !walked) return walked;
        } else {
            const auto size = size_of(child->get());
            if (!size) return fail(os_failure(where, "cannot read its size", code_of(size.error())));
            // The entry's own handle closes at the end of this round; what lasts is the shared
            // folder handle and the name. This keeps the number of open handles to the folders',
            // not the files'.
            files.push_back({rel, full, *size, std::make_shared<const FileInFolder>(FileInFolder{folder, entry.name})});
        }
    }
    return {};
}

// Reads to the end of the file behind `file`.
template <class Sink>
Status read_to_end(HANDLE file, const std::string& where, Sink&& sink) {
    for (;;) {
        std::uint8_t* target = nullptr;
        std::size_t want = 0;
        // The sink offers a buffer and its length, which must not be 0: ReadFile would then report
        // 0 bytes and the loop would take that for the end of the file. took() learns how many
        // bytes arrived and may refuse them, which is reported as growth.
        sink.next(target, want);
        DWORD got = 0;
        if (!::ReadFile(file, target, static_cast<DWORD>(std::min(want, chunk_size)), &got, nullptr))
            return fail(os_failure(where, "cannot read", static_cast<int>(::GetLastError())));
        if (got == 0) return {};
        if (auto taken = sink.took(got); !taken) return fail(refusal(where, "grew while it was being packed"));
    }
}

}  // namespace

Result<std::vector<AppFile>> walk_app_folder(const fs::path& app_dir) {
    const std::string shown = app_dir.string();
    const auto path = system_path(app_dir);
    if (!path) return fail(refusal(shown, "cannot open the app folder: not a path Windows can take"));
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link as the link, so that judge_entry sees it and not
    // its target.
    auto root = std::make_shared<win::UniqueFile>(
        ::CreateFileW(path->c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!*root) return fail(os_failure(shown, "cannot open the app folder", static_cast<int>(::GetLastError())));
    // The app folder comes from no listing, so its listed attributes are 0. Its name counts as
    // valid because system_path has already turned away one that is not.
    const auto facts = facts_of(root->get(), 0, true);
    if (!facts) return fail(os_failure(shown, "cannot read its type", code_of(facts.error())));
    const auto kind = judge_entry(shown, *facts);
    if (!kind) return fail(kind.error());
    if (*kind != EntryKind::Folder) return fail(refusal(shown, "the app folder is not a folder"));
    std::vector<AppFile> files;
    if (auto walked = walk(root, app_dir, {}, 0, files); !walked) return fail(walked.error());
    return files;
}

struct AppFileReader::State {
    std::string where;
    win::UniqueFile file;
    std::uint64_t left = 0;  // of the walk's size
};

Result<AppFileReader> AppFileReader::open(const AppFile& file) {
    auto state = std::make_unique<State>();
    state->where = file.source.string();
    state->left = file.size;
    const std::string& where = state->where;
    // The cast is unchecked and relies on walk() having stored a FileInFolder here. An AppFile
    // made in any other way must leave the opener null, which is refused below.
    const auto* place = static_cast<const FileInFolder*>(file.opener.get());
    if (place == nullptr) return fail(refusal(where, "cannot open: not found by the walk of its folder"));
    // Opened for its data first and judged afterwards, so the object judged is the very one that
    // read() will read from.
    auto in = win::open_relative(place->folder->get(), place->name, FILE_READ_DATA | FILE_READ_ATTRIBUTES);
    if (!in) return fail(os_failure(where, "cannot open", code_of(in.error())));
    // The name may have been given to something else since the walk.
    const auto facts = facts_of(in->get(), 0, true);
    if (!facts) return fail(os_failure(where, "cannot read its type", code_of(facts.error())));
    const auto kind = judge_entry(where, *facts);
    if (!kind) return fail(kind.error());
    if (*kind != EntryKind::File)
        return fail(refusal(where, "no longer a regular file; it changed while it was being packed"));
    state->file = std::move(*in);
    return AppFileReader(std::move(state));
}

AppFileReader::AppFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AppFileReader::AppFileReader(AppFileReader&& other) noexcept = default;
AppFileReader::~AppFileReader() = default;

Status AppFileReader::read(std::span<std::uint8_t> destination) {
    State& s = *state_;
    // Refused before a byte is read; the count of bytes left drops once the whole destination is
    // filled. With a size of 10, reads of 4 and 6 bring it to 0, and a further read of 1 is
    // refused.
    if (destination.size() > s.left) return fail(refusal(s.where, "read past its size"));
    std::size_t done = 0;
    while (done < destination.size()) {
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min(destination.size() - done, chunk_size));
        if (!::ReadFile(s.file.get(), destination.data() + done, want, &got, nullptr))
            return fail(os_failure(s.where, "cannot read", static_cast<int>(::GetLastError())));
        // A successful ReadFile that gives 0 bytes is at the end of the file, here before the size
        // taken by the walk was reached.
        if (got == 0) return fail(refusal(s.where, "shrank while it was being packed"));
        done += got;
    }
    s.left -= done;
    return {};
}

Status AppFileReader::finish() {
    State& s = *state_;
    if (s.left != 0) return fail(refusal(s.where, "shrank while it was being packed"));
    // Tries one byte beyond the expected size: a file that kept its length gives 0 bytes here.
    // Without this, bytes appended since the walk would be left out unnoticed.
    std::uint8_t extra = 0;
    DWORD got = 0;
    if (!::ReadFile(s.file.get(), &extra, 1, &got, nullptr))
        return fail(os_failure(s.where, "cannot read", static_cast<int>(::GetLastError())));
    if (got != 0) return fail(refusal(s.where, "grew while it was being packed"));
    return {};
}

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    const std::string where = path.string();
    const auto system = system_path(path);
    if (!system) return fail(refusal(where, "cannot open: not a path Windows can take"));
    // FILE_FLAG_BACKUP_SEMANTICS is left out, so a folder cannot be opened here and ends as
    // "cannot open".
    win::UniqueFile in(::CreateFileW(system->c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) return fail(os_failure(where, "cannot open", static_cast<int>(::GetLastError())));
    const auto attributes = win::attributes_of(in.get());
    if (!attributes) return fail(os_failure(where, "cannot read its type", code_of(attributes.error())));
    if ((*attributes & entry_bits::reparse_point) != 0)
        return fail(refusal(where, "cannot open: a link or other reparse point, not the file itself"));

    // Gathers the file without asking for its size first. took() appends just the n bytes that
    // arrived, so a short read adds nothing stale from the chunk before. It never refuses, so a
    // file that grows meanwhile is read along to its new end.
    struct Appender {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(chunk_size);
        void next(std::uint8_t*& target, std::size_t& want) {
            target = chunk.data();
            want = chunk.size();
        }
        Status took(std::size_t n) {
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            return {};
        }
    } appender;
    if (auto read = read_to_end(in.get(), where, appender); !read) return fail(read.error());
    // A plain return would copy a member of a local object, so the move is spelled out.
    return std::move(appender.bytes);
}

}  // namespace toravine::pack::platform
