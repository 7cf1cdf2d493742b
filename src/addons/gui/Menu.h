// The form's menu bar: menus of link items built from the account the feature manager knows.
// Free of the toolkit. Threads: plain values, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tvx::gui {

struct MenuItem {
  std::string type = "Link";
  std::string menuTitle;
  std::string url;
};

struct Menu {
  std::string name;
  std::vector<MenuItem> items;
};

// `server` is the service's base address. With neither name nor e-mail known there is no
// account menu, only the version menu.
std::vector<Menu> createMENU(const std::optional<std::string>& name, const std::optional<std::string>& email,
                             const std::string& server);

// The text a toolkit menu label needs to show `text` as it is: "&" would otherwise mark a
// keyboard shortcut and disappear ("Tom & Jerry" in an account name).
std::string literalMenuLabel(const std::string& text);

}  // namespace tvx::gui
