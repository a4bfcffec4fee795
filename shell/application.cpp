// The App and its Builder on either backend: the single-instance guard acts before anything else, then the
// backend's App::Impl is made.
#include "shell/application.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include "shell/windows/application_impl.h"
#else
#include "shell/linux/application_impl.h"
#endif

namespace tolmar::shell {

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;
AppHandle& App::handle() {
    return *impl_;
}
int App::run() {
    return impl_->run();
}

Outcome<App> Builder::build(AppContext context, int argc, char** argv) {
    Handover mine;
    for (int i = 1; i < argc; ++i) {
        mine.args.emplace_back(argv[i]);
    }
    std::error_code error;
    auto cwd = std::filesystem::current_path(error).u8string();
    mine.cwd.assign(cwd.begin(), cwd.end());
    // The guard acts first: a later launch hands over and ends here, whatever else this process could do.
    std::unique_ptr<SingleInstanceGuard> guard;
    if (second_instance_) {
        auto acquired = SingleInstanceGuard::acquire(context.identifier, mine);
        if (!acquired) {
            return tl::unexpected(acquired.error());
        }
        if (!*acquired) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        guard = std::move(*acquired);
    }
    auto impl = App::Impl::create(std::move(context), *this, std::move(guard));
    if (!impl) {
        return tl::unexpected(impl.error());
    }
    return App(std::move(*impl));
}

} // namespace tolmar::shell
