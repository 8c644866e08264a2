// list_remote: the folders directly inside a server folder.
#include "bodies.hpp"

namespace vesk::commands {

Reply list_remote(AppHandle&, Supervisor& sup, const CommandArgs& args) {
  VESK_ASSIGN(auto rows, sup.list_remote(args.text("path")));
  auto out = nlohmann::ordered_json::array();
  for (auto& r : rows) {
    nlohmann::ordered_json row;
    row["name"] = std::move(r.name);
    row["path"] = std::move(r.path);
    row["computers"] = std::move(r.computers);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vesk::commands
