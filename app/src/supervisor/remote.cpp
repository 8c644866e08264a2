/*
 * Lists the folders inside a server folder together with the other computers that sync each of
 * them. list_remote copies the account details under the lock, then asks the server for the
 * listing and the devices at the same time. remote_folders joins the two answers into sorted rows,
 * using device_syncs_path to match a row with a device's pairs.
 */
#include "remote.hpp"

#include <algorithm>
#include <future>

#include "account.hpp"
#include "api/client.hpp"
#include "folders.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk {

namespace {

std::string lower(std::string_view text) {
  return unicode::to_lower(text::lossy_utf8(text));
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of other UTF-8 characters stay
// as they are.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool supervisor::device_syncs_path(const SyncDevice& device, std::string_view path) {
  return std::any_of(device.pairs.begin(), device.pairs.end(), [&](const SyncDevicePair& p) {
    // The sizes must be compared first: this form of std::equal reads as many characters from
    // remote_path as path has.
    return p.remote_path.size() == path.size() &&
           std::equal(path.begin(), path.end(), p.remote_path.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  });
}

std::vector<RemoteFolder> supervisor::remote_folders(std::vector<Entry> listing,
                                                     const std::vector<SyncDevice>& devices,
                                                     std::string_view device_id) {
  std::vector<RemoteFolder> rows;
  for (auto& e : listing) {
    if (e.kind != ItemKind::Dir || e.name.starts_with('.')) continue;
    RemoteFolder row{std::move(e.name), std::move(e.path), {}};
    // The test uses row.path because e.path has just been moved into the row.
    for (const auto& d : devices)
      if (d.id != device_id && device_syncs_path(d, row.path)) row.computers.push_back(d.name);
    if (row.computers.size() >= 2) {
      std::stable_sort(row.computers.begin(), row.computers.end(),
                       [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
      // unique removes only equal neighbours, hence the sort before it. Two devices both called
      // "PC" show once, while "PC" and "pc" both stay.
      row.computers.erase(std::unique(row.computers.begin(), row.computers.end()), row.computers.end());
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RemoteFolder& a, const RemoteFolder& b) {
    return lower(a.name) < lower(b.name);
  });
  return rows;
}

Result<std::vector<RemoteFolder>> Supervisor::list_remote(std::string_view folder) const {
  std::string address, device_id, token;
  {
    // The values are copied out so that the lock isn't held during the network calls.
    std::lock_guard lock(inner_mutex_);
    if (!inner_.config || !inner_.token) return fail(Error::other("not signed in"));
    address = inner_.config->server_url;
    device_id = inner_.config->device_id;
    token = *inner_.token;
  }
  // A text that names no folder, or climbs with "..", lists the server's root.
  const std::string path = supervisor::remote_folder(folder).value_or("/");
  VESK_ASSIGN(const Client client, Client::create(address, token));
  // The devices are asked beside the listing; the answer waits for both.
  auto devices = std::async(std::launch::async, [c = client] { return c.devices(); });
  auto listing = client.list_folder(path);
  auto computers = devices.get();

  std::vector<Entry> entries;
  if (listing) {
    // A 404 is no error here: a folder the server doesn't have gives an empty list.
    entries = std::move(*listing);
  } else if (listing.error().http_status() != 404) {
    return fail(supervisor::login_error(listing.error(), address));
  }
  std::vector<SyncDevice> known;
  // If the devices can't be fetched, the folders are still returned, just without computer names.
  if (computers) known = std::move(*computers);
  return supervisor::remote_folders(std::move(entries), known, device_id);
}

}  // namespace vesk
