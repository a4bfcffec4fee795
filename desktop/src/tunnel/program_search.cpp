/*
 * Implements the once-set resource-folder cell and the search for helper programs. The candidate
 * folders come from the resource folder and the running program's folder. Each is joined with the
 * executable name, and the first path that exists wins. WireGuard also tries fixed install folders
 * after the candidates. Nothing is cached: each search touches the file system again.
 */
#include "tunnel/program_search.h"

#include <system_error>

#include "platform/system.h"

namespace tolmar {

// Empty until the setup hook calls set.
ResourceDir RESOURCE_DIR;

ResourceDir::~ResourceDir() {
    // Deletes the single value a successful set published; deleting nullptr does nothing when the
    // cell was never set.
    delete value_.load(std::memory_order_acquire);
}

bool ResourceDir::set(std::filesystem::path folder) {
    // The path is fully built before the pointer is published, and acq_rel pairs with the acquire
    // load in get. A reader therefore never sees a half-built path.
    auto owned = std::make_unique<const std::filesystem::path>(std::move(folder));
    const std::filesystem::path* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) {
        // When this set loses the race, `owned` still frees the new path and the first value
        // stays.
        return false;
    }
    owned.release(); // the cell owns it now
    return true;
}

std::optional<std::filesystem::path> ResourceDir::get() const {
    const std::filesystem::path* value = value_.load(std::memory_order_acquire);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The result is a copy, so the caller holds no pointer into the cell.
    return *value;
}

std::vector<std::filesystem::path> resource_dir_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                           const std::optional<std::filesystem::path>& program_path) {
    std::vector<std::filesystem::path> out;
    // For example, resource "/r" and program "/p/app" give /r/resources, /r, /p/resources and /p,
    // in that order.
    if (resource_dir) {
        out.push_back(*resource_dir / "resources");
        out.push_back(*resource_dir);
    }
    // A bare program name with no parent folder contributes no entries.
    if (program_path && program_path->has_parent_path()) {
        const auto folder = program_path->parent_path();
        out.push_back(folder / "resources");
        out.push_back(folder);
    }
    return out;
}

std::vector<std::filesystem::path> resource_dir_candidates(const ResourceDir& cell) {
    return resource_dir_candidates(cell.get(), current_exe_path());
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload never throws; any error, such as access denied, counts as not
    // existing.
    auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

std::optional<std::filesystem::path> find_helper_exe(std::vector<std::filesystem::path> candidates) {
    const std::string name = executable_name("tolmar-helper");
    for (auto& folder : candidates) {
        // The vector is taken by value, so each folder is joined with the name in place.
        folder /= name;
    }
    return first_existing_path(std::move(candidates));
}

std::optional<std::filesystem::path> first_existing_path(std::vector<std::filesystem::path> paths) {
    for (auto& path : paths) {
        if (path_exists(path)) {
            // The search stops at the first hit; later paths are never touched.
            return std::move(path);
        }
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> wireguard_fixed_paths() {
    const std::string name = executable_name("wireguard");
    std::vector<std::filesystem::path> out;
    // Duplicates between these folders and ProgramFiles are kept; first_existing_path simply stops
    // at the earlier one.
    for (const auto& folder : program_files_folders()) {
        out.push_back(folder / "WireGuard" / name);
    }
    if (auto program_files = environment_variable("ProgramFiles")) {
        out.push_back(path_from_utf8(*program_files) / "WireGuard" / name);
    }
    return out;
}

std::optional<std::filesystem::path> find_wireguard_exe(const std::vector<std::filesystem::path>& candidates) {
    const std::string name = executable_name("wireguard");
    std::vector<std::filesystem::path> paths;
    // Candidate folders come first, so a copy beside the program wins over an installed WireGuard.
    for (const auto& folder : candidates) {
        paths.push_back(folder / name);
    }
    for (auto& fixed : wireguard_fixed_paths()) {
        paths.push_back(std::move(fixed));
    }
    return first_existing_path(std::move(paths));
}

std::optional<std::filesystem::path> find_wireguard_exe() {
    // Uses RESOURCE_DIR through the default argument.
    return find_wireguard_exe(resource_dir_candidates());
}

std::string path_text(const std::filesystem::path& path) {
    // Not path.u8string(): on Windows that throws for a name that is not valid UTF-16.
    return path_display_text(path);
}

} // namespace tolmar
