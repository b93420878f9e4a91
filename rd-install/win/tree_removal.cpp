#include "tree_removal.h"

#include <cstddef>
#include <cstdint>

#include "fs/object_kind.h"
#include "fs/winpath.h"
#include "delete_file.h"
#include "folder_handle.h"
#include "wide.h"

namespace toravine::win {

namespace {

// Deletes the object behind `object` through a handle opened from it, so the
// object deleted is the one that was examined.
Status delete_through(HANDLE object) {
    auto deleter = reopen(object, DELETE);
    if (!deleter) return fail(deleter.error());
    return delete_open_object(deleter->get());
}

// Gives the object behind `object` new attributes; a failure shows in the delete.
void set_attributes(HANDLE object, std::uint32_t attributes) {
    auto writer = reopen(object, FILE_WRITE_ATTRIBUTES);
    if (!writer) return;
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    basic.FileAttributes = attributes;
    (void)::SetFileInformationByHandle(writer->get(), FileBasicInfo, &basic, sizeof basic);
}

// `level` counts the folders between the path given and the object.
void remove_object(HANDLE object, const std::string& path, std::size_t level, std::vector<std::string>& left);

// Empties the plain folder behind `folder` entry by entry, each entry opened
// inside that folder, and then removes it. Nothing is reached by name, so a
// folder swapped for a link meanwhile never leads outside the tree. The
// folder is recorded, once, only after all its entries were dealt with: the
// restart deletes the list in order, and a folder before its contents would
// stay.
void remove_folder(HANDLE folder, const std::string& path, std::size_t level, std::vector<std::string>& left) {
    // The whole listing is read before anything is deleted, so that it never
    // runs over a folder it is changing.
    const auto entries = list_through(folder);
    if (!entries) {
        left.push_back(path);
        return;
    }
    for (const ListedEntry& entry : *entries) {
        bool valid = true;
        const std::string name = from_wide(entry.name, &valid);
        // A name that does not survive the trip to UTF-8 cannot be reported:
        // the entry stays, and with it the folder, recorded below.
        if (!valid) continue;
        const std::string child_path = winpath::join(path, name);
        auto child = open_relative(folder, entry.name, FILE_READ_ATTRIBUTES);
        if (!child) {
            if (open_failure_leaves_object(child.error().code)) left.push_back(child_path);
            continue;
        }
        remove_object(child->get(), child_path, level + 1, left);
    }
    if (!delete_through(folder)) left.push_back(path);
}

void remove_object(HANDLE object, const std::string& path, std::size_t level, std::vector<std::string>& left) {
    const auto attributes = attributes_of(object);
    if (!attributes) {
        left.push_back(path);
        return;
    }
    switch (removal_of(*attributes)) {
        case Removal::AsLink:
            // The link goes, its target is never entered.
            if (!delete_through(object)) left.push_back(path);
            return;
        case Removal::AsFolder:
            if (may_enter_folder(level)) {
                remove_folder(object, path, level, left);
            } else {
                left.push_back(path);
            }
            return;
        case Removal::AsFile:
            // The POSIX disposition ignores the read-only bit; the legacy
            // one, all that some systems have, refuses a read-only file.
            if (const auto cleared = attributes_before_delete(*attributes)) set_attributes(object, *cleared);
            if (!delete_through(object)) left.push_back(path);
            return;
    }
}

}  // namespace

void remove_opened_tree(HANDLE object, const std::string& shown, std::vector<std::string>& left) {
    remove_object(object, shown, 0, left);
}

}  // namespace toravine::win
