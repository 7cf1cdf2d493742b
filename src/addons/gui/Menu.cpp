/*
 * Builds the form's menu bar as plain values. When a name or e-mail is known it adds one or two
 * account menus first. A version menu with the Tutorial link always comes last. literalMenuLabel
 * is a separate helper that makes a label show its text exactly.
 */
#include "addons/gui/Menu.h"

#include "core/Kernel.h"

namespace tvx::gui {

std::vector<Menu> createMENU(const std::optional<std::string>& name, const std::optional<std::string>& email,
                             const std::string& server) {
  const MenuItem privacy{.menuTitle = "Privacy", .url = server + "/static/Privacy.html"};
  const MenuItem terms{.menuTitle = "Terms Of Usage", .url = server + "/static/TermsOfUsage.html"};
  const MenuItem settings{.menuTitle = "User Settings", .url = server + "/user/settings"};
  std::vector<Menu> menus;
  if (name || email) {
    // Both optionals are equal only when both hold the same text, because the check above rules
    // out both being absent. For example, name and e-mail both "a@b" give one menu, "Registered
    // with a@b", holding all three items. Otherwise the account is split over two menus, and a
    // missing part leaves empty text after "Registered by " or "with ".
    if (name == email) {
      menus.push_back({.name = "Registered with " + email.value_or(""), .items = {privacy, terms, settings}});
    } else {
      menus.push_back({.name = "Registered by " + name.value_or(""), .items = {privacy, terms}});
      menus.push_back({.name = "with " + email.value_or(""), .items = {settings}});
    }
  }
  menus.push_back(
      {.name = std::string("v") + PUBLIC_VERSION, .items = {{.menuTitle = "Tutorial", .url = server + "/tutorial"}}});
  return menus;
}

std::string literalMenuLabel(const std::string& text) {
  std::string label;
  for (char c : text) {
    // Each "&" is doubled and every other character is copied as it is, so "A&B" becomes "A&&B".
    if (c == '&') label += '&';
    label += c;
  }
  return label;
}

}  // namespace tvx::gui
