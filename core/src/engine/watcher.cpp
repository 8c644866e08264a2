#include "engine/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "engine/debouncer.hpp"
#include "util/dirwalk.hpp"
#include "util/thread_name.hpp"

namespace vesk {

namespace {

using dirwalk::Fd;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Below a root nothing is followed: a link to a folder elsewhere is an item of its own.
constexpr std::uint32_t kBelowRootMask = kFolderMask | IN_DONT_FOLLOW;
// On the nearest existing folder above a missing root: enough to notice the root coming back. Added
// to whatever the folder's watch already asks for.
constexpr std::uint32_t kLookoutMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;

bool at_or_under(std::string_view path, std::string_view top) {
  if (!path.starts_with(top)) return false;
  return path.size() == top.size() || path[top.size()] == '/' || top == "/";
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<struct ::stat> folder_stat(const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return st;
}

// The limit as it holds for this process: the user namespace's own, which outside any container is
// the system-wide setting.
std::string watch_limit_text() {
  long long limit = 0;
  if (!(std::ifstream("/proc/sys/user/max_inotify_watches") >> limit))
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
  if (limit > 0)
    return fmt::format("the limit of {} watched folders per user is reached (fs.inotify.max_user_watches)", limit);
  return "the limit of watched folders per user is reached (fs.inotify.max_user_watches)";
}

Error watch_error(int err) {
  if (err == ENOSPC) return Error::io(err, watch_limit_text());
  return Error::io(err);
}

WatchEvent make_event(WatchKind kind, std::vector<std::string> paths, ModifyKind modify = ModifyKind::Any) {
  WatchEvent e;
  e.kind = kind;
  e.modify = modify;
  for (auto& p : paths) e.paths.emplace_back(std::move(p));
  return e;
}

}  // namespace

struct Watcher::Impl {
  struct Root {
    std::string path;  // as given, lexically normal
    int wd = -1;       // the root folder's watch; -1 while it is missing
    dev_t dev = 0;     // identity of the folder watched, to notice a replacement
    ino_t ino = 0;
    int lookout = -1;  // while missing: the watch on the nearest folder above it
  };
  // The first half of a rename, waiting for its second half.
  struct Move {
    std::uint32_t cookie;
    std::string from;
    bool folder;
    SteadyClock::time_point until;
  };

  Impl(Handler h, WatcherTimings t) : handler(std::move(h)), timings(std::move(t)), debouncer(timings.debounce, timings.clock, timings.burst_cap) {}

  Handler handler;
  WatcherTimings timings;
  Fd inotify;
  Fd wake;  // an eventfd that ends the thread's wait

  mutable std::mutex mutex;  // guards everything below
  Debouncer debouncer;
  std::vector<Root> roots;
  std::map<std::string, int> by_path;                       // watched folder path -> watch
  std::unordered_map<int, std::vector<std::string>> names;  // watch -> its folder paths (several for nested roots)
  std::unordered_map<int, int> lookouts;                    // lookout watch -> roots using it
  std::vector<Move> moves;
  bool look_for_roots = false;
  std::map<std::string, Error> unwatched;  // folders found at run time whose watch was refused

  std::jthread thread;  // last: stopped and joined before the rest goes

  // ---- watch table ----------------------------------------------------------------------------

  int add_watch(const char* path, std::uint32_t mask) {
    if (timings.add_watch) return timings.add_watch(inotify.get(), path, mask);
    return ::inotify_add_watch(inotify.get(), path, mask);
  }

  void name_watch(const std::string& path, int wd) {
    if (auto it = by_path.find(path); it != by_path.end()) {
      if (it->second == wd) return;
      unname(it->first, it->second);
      it->second = wd;
    } else {
      by_path.emplace(path, wd);
    }
    names[wd].push_back(path);
  }

  void unname(const std::string& path, int wd) {
    auto it = names.find(wd);
    if (it == names.end()) return;
    std::erase(it->second, path);
  }

  // Forgets the folder paths at and under `top`, except those inside another watched root; their
  // watches stay until release_unnamed.
  void unname_tree(const std::string& top, const Root* except_root = nullptr) {
    auto it = by_path.lower_bound(top);
    while (it != by_path.end() && at_or_under(it->first, top)) {
      if (except_root && inside_other_root(it->first, *except_root)) {
        ++it;
        continue;
      }
      unname(it->first, it->second);
      it = by_path.erase(it);
    }
  }

  bool inside_other_root(const std::string& path, const Root& lost) const {
    for (const auto& r : roots)
      if (&r != &lost && r.wd >= 0 && at_or_under(path, r.path)) return true;
    return false;
  }

  // Removes the watches that no folder path names any more.
  void release_unnamed() {
    for (auto it = names.begin(); it != names.end();) {
      if (!it->second.empty()) {
        ++it;
        continue;
      }
      if (!lookouts.contains(it->first)) ::inotify_rm_watch(inotify.get(), it->first);
      it = names.erase(it);
    }
  }

  // Watches `top` and every folder below it, each watch placed before its folder is listed so that
  // nothing made meanwhile is missed. Gives the watch of `top`, or -1. `error` gets the first error
  // that matters: below the top, a folder that vanished, is a link or can't be read is passed over.
  int arm_tree(const std::string& top, bool as_root, std::optional<Error>& error) {
    int top_wd = -1;
    std::vector<std::string> stack{top};
    dirwalk::Listing listing;
    while (!stack.empty()) {
      std::string path = std::move(stack.back());
      stack.pop_back();
      bool is_top = path.size() == top.size();
      bool follow = is_top && as_root;
      int wd = add_watch(path.c_str(), follow ? kFolderMask : kBelowRootMask);
      if (wd < 0) {
        int err = errno;
        if (!is_top && (err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP)) continue;
        if (!error) error = follow ? watch_error(err) : watch_error(err).context("watching " + path);
        if (is_top || err == ENOSPC) break;
        continue;
      }
      if (is_top) top_wd = wd;
      name_watch(path, wd);
      Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
      if (!dir) continue;
      listing.clear();
      dirwalk::read_listing(dir.get(), listing);
      for (const auto& e : listing.entries) {
        bool folder = e.type == DT_DIR;
        if (e.type == DT_UNKNOWN) {
          struct ::stat st;
          std::string name(listing.name(e));
          folder = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) stack.push_back(join(path, listing.name(e)));
      }
    }
    return top_wd;
  }

  // A folder that appeared at run time, with what is below it. One that is already gone again, or
  // is no folder after all, is no error.
  // One that can't be watched (the limit of watches reached) is kept to be tried again; `report`
  // sends the error too.
  bool arm_found(const std::string& path, bool report = true) {
    std::optional<Error> error;
    arm_tree(path, false, error);
    if (!error) {
      unwatched.erase(path);
      return true;
    }
    int err = error->io_errno();
    if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP) {
      unwatched.erase(path);
      return true;
    }
    unwatched.insert_or_assign(path, Error::io(err, err == ENOSPC ? watch_limit_text() : std::string()));
    if (report) debouncer.add_error(std::move(*error));
    return false;
  }

  // ---- roots ----------------------------------------------------------------------------------

  // Watches a root that is a folder now; nothing is reported here. `root.wd` tells whether the
  // root is watched; the result whether everything below it is too.
  Result<void> arm_root(Root& root) {
    struct ::stat st;
    if (::stat(root.path.c_str(), &st) != 0) return fail(Error::io(errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::io(ENOTDIR));
    std::optional<Error> error;
    int wd = arm_tree(root.path, true, error);
    if (wd < 0) return fail(std::move(*error));
    root.wd = wd;
    root.dev = st.st_dev;
    root.ino = st.st_ino;
    drop_lookout(root);
    if (error) return fail(std::move(*error));
    return {};
  }

  // The root went away (removed, moved, unmounted or replaced): report it, stop watching what
  // was below it, and look out for it.
  void lose_root(Root& root) {
    if (root.wd < 0) return;
    root.wd = -1;
    debouncer.add(make_event(WatchKind::Remove, {root.path}));
    unname_tree(root.path, &root);
    release_unnamed();
    look_for_roots = true;
  }

  void drop_lookout(Root& root) {
    if (root.lookout < 0) return;
    auto it = lookouts.find(root.lookout);
    if (it != lookouts.end() && --it->second == 0) {
      lookouts.erase(it);
      if (!names.contains(root.lookout)) ::inotify_rm_watch(inotify.get(), root.lookout);
    }
    root.lookout = -1;
  }

  // Keeps a watch on the nearest existing folder above a missing root, so that its return is seen
  // at once rather than at the next tick.
  void keep_lookout(Root& root) {
    std::string above = parent_of(root.path);
    while (above != "/" && !folder_stat(above)) above = parent_of(above);
    int wd = ::inotify_add_watch(inotify.get(), above.c_str(), kLookoutMask);
    if (wd == root.lookout) return;
    drop_lookout(root);
    if (wd < 0) return;
    root.lookout = wd;
    ++lookouts[wd];
  }

  // Every tick: a watched root that is no longer the folder it was is lost, and a missing root
  // that is a folder again is watched and rescanned.
  void check_roots() {
    look_for_roots = false;
    for (auto& root : roots) {
      if (root.wd >= 0) {
        auto st = folder_stat(root.path);
        if (st && st->st_dev == root.dev && st->st_ino == root.ino) continue;
        lose_root(root);
      }
      auto armed = arm_root(root);
      if (root.wd < 0) {
        keep_lookout(root);
        continue;
      }
      auto ev = make_event(WatchKind::Other, {root.path});
      ev.rescan = true;
      debouncer.add(std::move(ev));
      if (!armed) debouncer.add_error(std::move(armed.error()));
    }
  }

  // The kernel dropped events: nobody knows what changed, so the watch table is built again and
  // every root is rescanned.
  void overflow() {
    debouncer.clear_events();
    moves.clear();
    for (auto& [wd, paths] : names) paths.clear();
    by_path.clear();
    for (auto& root : roots) {
      if (root.wd < 0) continue;
      auto st = folder_stat(root.path);
      if (!st || st->st_dev != root.dev || st->st_ino != root.ino) {
        root.wd = -1;
        continue;
      }
      std::optional<Error> error;
      root.wd = arm_tree(root.path, true, error);
      if (error) debouncer.add_error(std::move(*error));
    }
    release_unnamed();
    for (auto& root : roots) {
      if (root.wd < 0) look_for_roots = true;
      auto ev = make_event(WatchKind::Other, {root.path});
      ev.rescan = true;
      debouncer.add(std::move(ev));
    }
  }

  // ---- events ---------------------------------------------------------------------------------

  // Renames whose second half never came: the item left the watched tree.
  void settle_moves(SteadyClock::time_point now) {
    for (auto it = moves.begin(); it != moves.end();) {
      if (it->until > now) {
        ++it;
        continue;
      }
      debouncer.add(make_event(WatchKind::Remove, {it->from}));
      if (it->folder) release_unnamed();
      it = moves.erase(it);
    }
  }

  void moved_in(std::uint32_t cookie, const std::string& to, bool folder) {
    std::vector<std::string> from;
    for (auto it = moves.begin(); it != moves.end();) {
      if (it->cookie != cookie) {
        ++it;
        continue;
      }
      from.push_back(std::move(it->from));
      it = moves.erase(it);
    }
    if (from.empty()) {
      debouncer.add(make_event(WatchKind::Create, {to}));
    } else {
      std::vector<std::string> paths = from;
      paths.push_back(to);
      debouncer.add(make_event(WatchKind::Modify, std::move(paths), ModifyKind::Name));
    }
    if (!folder) return;
    // The watches travelled with their folders: watching the tree under its new path finds them
    // again (and anything the table had wrong).
    arm_found(to);
    release_unnamed();
  }

  void on_event(const struct inotify_event& ev, SteadyClock::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow();
      return;
    }
    if (lookouts.contains(ev.wd)) look_for_roots = true;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
      for (auto& root : roots)
        if (root.wd == ev.wd) lose_root(root);
      if (ev.mask & IN_IGNORED) watch_gone(ev.wd);
      return;
    }
    auto found = names.find(ev.wd);
    if (found == names.end() || found->second.empty()) return;
    std::string_view name = ev.len > 0 ? std::string_view(ev.name, ::strnlen(ev.name, ev.len)) : std::string_view{};
    bool folder = (ev.mask & IN_ISDIR) != 0;
    const std::vector<std::string> folders = found->second;
    for (const auto& at : folders) {
      if (name.empty()) {
        if (ev.mask & IN_ATTRIB) debouncer.add(make_event(WatchKind::Modify, {at}, ModifyKind::Metadata));
        continue;
      }
      std::string path = join(at, name);
      if (ev.mask & IN_CREATE) {
        debouncer.add(make_event(WatchKind::Create, {path}));
        if (folder) arm_found(path);
      } else if (ev.mask & IN_DELETE) {
        debouncer.add(make_event(WatchKind::Remove, {path}));
        if (folder) {
          unname_tree(path);
          release_unnamed();
        }
      } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        debouncer.add(make_event(WatchKind::Modify, {path}, ModifyKind::Data));
      } else if (ev.mask & IN_ATTRIB) {
        debouncer.add(make_event(WatchKind::Modify, {path}, ModifyKind::Metadata));
        // A folder passed over because it couldn't be read may be readable now.
        if (folder && !by_path.contains(path)) arm_found(path);
      } else if (ev.mask & IN_MOVED_FROM) {
        // A folder's watches are let go of its old path at once: what happens in it until its
        // new place is known is covered by the rename, and a new folder may take the old name.
        if (folder) unname_tree(path);
        moves.push_back({ev.cookie, std::move(path), folder, now + timings.rename_wait});
      } else if (ev.mask & IN_MOVED_TO) {
        moved_in(ev.cookie, path, folder);
      }
    }
  }

  void watch_gone(int wd) {
    if (auto it = names.find(wd); it != names.end()) {
      for (const auto& p : it->second)
        if (auto b = by_path.find(p); b != by_path.end() && b->second == wd) by_path.erase(b);
      names.erase(it);
    }
    if (lookouts.erase(wd) > 0) {
      for (auto& root : roots)
        if (root.lookout == wd) root.lookout = -1;
      look_for_roots = true;
    }
  }

  // ---- thread ---------------------------------------------------------------------------------

  // Something waits for the next tick: events or errors to hand over, a rename's first half, or a
  // root to look for. Otherwise the thread sleeps longer and only checks its roots now and then.
  bool busy() const {
    if (debouncer.waiting() > 0 || debouncer.has_errors() || !moves.empty()) return true;
    return std::any_of(roots.begin(), roots.end(), [](const Root& r) { return r.wd < 0; });
  }

  void kick() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  void run(std::stop_token stop) {
    thread::set_name("vesk-sync-watcher");
    alignas(struct inotify_event) char buf[64 * 1024];
    auto next_tick = SteadyClock::now() + timings.tick;
    while (!stop.stop_requested()) {
      auto until = next_tick;
      {
        std::lock_guard lock(mutex);
        for (const auto& m : moves) until = std::min(until, m.until);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      struct pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait, 0)));
      if (stop.stop_requested()) return;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        if (timings.before_read) timings.before_read(stop);
        ssize_t n = ::read(inotify.get(), buf, sizeof buf);
        auto now = SteadyClock::now();
        std::lock_guard lock(mutex);
        for (ssize_t pos = 0; pos < n;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + pos);
          on_event(*ev, now);
          pos += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      auto now = SteadyClock::now();
      WatchBatch events, errors;
      {
        std::lock_guard lock(mutex);
        settle_moves(now);
        if (busy()) next_tick = std::min(next_tick, now + timings.tick);
        bool tick = now >= next_tick;
        if (tick || look_for_roots) check_roots();
        if (!tick) continue;
        events.events = debouncer.take_ripe();
        errors.errors = debouncer.take_errors();
        next_tick = now + (busy() ? timings.tick : timings.idle_tick);
      }
      if (!events.events.empty() && !handler(std::move(events), stop)) return;
      if (!errors.errors.empty() && !handler(std::move(errors), stop)) return;
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler, WatcherTimings timings) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(timings));
  impl->inotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify) return fail(Error::io(errno).context("starting inotify"));
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake) return fail(Error::io(errno).context("making the watcher's wake-up"));
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  impl_->thread.request_stop();
  impl_->kick();
  impl_->thread.join();
}

Result<void> Watcher::watch(const std::filesystem::path& root) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(root, ec).lexically_normal().native();
  if (ec) return fail(Error::io(ec.value()));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::lock_guard lock(impl_->mutex);
  for (const auto& r : impl_->roots)
    if (r.path == path) return {};
  auto& added = impl_->roots.emplace_back(Impl::Root{path});
  auto armed = impl_->arm_root(added);
  if (!armed && added.wd < 0) {
    impl_->keep_lookout(added);
    impl_->kick();  // the thread looks for it every tick from now on
  }
  return armed;
}

std::size_t Watcher::watched_folders() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->by_path.size();
}

std::vector<Unwatched> Watcher::unwatched() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Unwatched> out;
  for (const auto& [path, error] : impl_->unwatched) out.push_back({path, error});
  return out;
}

std::vector<std::filesystem::path> Watcher::watch_unwatched() {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::filesystem::path> tried;
  std::vector<std::string> paths;
  for (const auto& [path, error] : impl_->unwatched) paths.push_back(path);
  for (const auto& path : paths) {
    tried.emplace_back(path);
    impl_->arm_found(path, false);
  }
  return tried;
}

}  // namespace vesk
