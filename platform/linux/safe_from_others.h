// Whether an entry on a way to a file is safe from other users: the rule the no-follow file functions and the
// stand-in service manager both hold a path to.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace tolmar {

// It belongs to root or this user, and, when it is a folder others may write to, the sticky bit keeps them
// from renaming what is in it. A group may write only when it is root's or this user's.
inline bool safe_from_others(const struct stat& info) {
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        return true;
    }
    const bool group_write = (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0 && info.st_gid != ::getegid();
    const bool others_write = group_write || (info.st_mode & S_IWOTH) != 0;
    return !others_write || (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0);
}

} // namespace tolmar
