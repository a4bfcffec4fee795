// Where the desktop program looks for the helper program and the WireGuard program: the same short list of
// folders every time, in a fixed order, nothing cached.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tolmar {

// A process-wide cell for the shell's resource folder: empty, or set once and never changed. Setting and
// reading are safe from any thread; a reader sees either the empty cell or the final value.
class ResourceDir {
public:
    ResourceDir() = default;
    ResourceDir(const ResourceDir&) = delete;
    ResourceDir& operator=(const ResourceDir&) = delete;
    // Frees the stored value; no reader may use the cell after this.
    ~ResourceDir();

    // Stores `folder` when the cell is empty; false (and nothing changed) when it was set already.
    bool set(std::filesystem::path folder);
    [[nodiscard]] std::optional<std::filesystem::path> get() const;

private:
    std::atomic<const std::filesystem::path*> value_{nullptr};
};

// The resource folder the shell reported at start-up; the setup hook sets it, before any command runs.
extern ResourceDir RESOURCE_DIR;

// The candidate folders for the given resource folder and program path: resource/resources, resource, then
// the program's folder joined with resources, the program's folder. Four, two or no entries.
[[nodiscard]] std::vector<std::filesystem::path>
resource_dir_candidates(const std::optional<std::filesystem::path>& resource_dir,
                        const std::optional<std::filesystem::path>& program_path);

// The candidates of `cell` (RESOURCE_DIR by default) and the running program.
[[nodiscard]] std::vector<std::filesystem::path> resource_dir_candidates(const ResourceDir& cell = RESOURCE_DIR);

// Whether the file system gives metadata for `path`, following links; any kind of entry counts.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// The first candidate folder holding `tolmar-helper` (with the executable suffix), or none.
[[nodiscard]] std::optional<std::filesystem::path> find_helper_exe(std::vector<std::filesystem::path> candidates);

[[nodiscard]] std::optional<std::filesystem::path> first_existing_path(std::vector<std::filesystem::path> paths);

// The fixed places of an installed WireGuard, tried after the candidate folders: each of the platform's
// program folders joined with WireGuard/wireguard, then the ProgramFiles variable's folder likewise when it is
// set and valid Unicode (an empty value included).
[[nodiscard]] std::vector<std::filesystem::path> wireguard_fixed_paths();

// `wireguard` in each candidate folder, then the fixed paths; the first that exists, or none.
[[nodiscard]] std::optional<std::filesystem::path>
find_wireguard_exe(const std::vector<std::filesystem::path>& candidates);
[[nodiscard]] std::optional<std::filesystem::path> find_wireguard_exe();

// A path as display text: invalid Unicode replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

} // namespace tolmar
