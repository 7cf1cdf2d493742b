// The window-tree inspector that GUI_DEBUG opens: the toolkit's own inspection tool serves
// another language binding only.
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/treectrl.h>

#include "addons/gui/FormFrame.h"

namespace tvx::gui {

namespace {

// Builds one line per window: the class name, the name in double quotes, the label in single
// quotes (cut to 40 characters), the screen rectangle, and then " hidden" or " disabled". For
// example, a shown, enabled panel with no name or label at 10,20 and 300 by 200 gives "wxPanel
// (10,20 300x200)".
wxString describe(wxWindow* window) {
  const wxRect rect = window->GetScreenRect();
  wxString text = window->GetClassInfo()->GetClassName();
  if (!window->GetName().empty()) text += " \"" + window->GetName() + "\"";
  if (!window->GetLabel().empty()) text += " '" + window->GetLabel().Left(40) + "'";
  text += wxString::Format(" (%d,%d %dx%d)", rect.x, rect.y, rect.width, rect.height);
  if (!window->IsShown()) text += " hidden";
  if (!window->IsEnabled()) text += " disabled";
  return text;
}

// Walks the tree depth first. Each window is appended under its parent's item before its children,
// in the toolkit's child order.
void addTree(wxTreeCtrl* tree, const wxTreeItemId& parent, wxWindow* window) {
  const wxTreeItemId item = tree->AppendItem(parent, describe(window));
  for (wxWindow* child : window->GetChildren()) addTree(tree, item, child);
}

// Shows a snapshot of the form's window tree. It is made as a child of the form, so it closes with
// it. It does not follow later changes until Refresh rebuilds it.
class InspectorFrame : public wxFrame {
 public:
  explicit InspectorFrame(wxWindow* target)
      : wxFrame(target, wxID_ANY, "Window tree", wxDefaultPosition, wxSize(520, 480)), target_(target) {
    SetName("inspector");
    auto* panel = new wxPanel(this);
    tree_ = new wxTreeCtrl(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTR_DEFAULT_STYLE | wxTR_HIDE_ROOT);
    auto* refresh = new wxButton(panel, wxID_REFRESH, "&Refresh");
    refresh->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { fill(); });
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(tree_, 1, wxEXPAND | wxALL, 6);
    column->Add(refresh, 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 6);
    panel->SetSizer(column);
    fill();
  }

 private:
  // Clears the tree and rebuilds it from the target. The root is hidden (wxTR_HIDE_ROOT), so the
  // form itself is the top visible item, and every branch starts expanded.
  void fill() {
    tree_->DeleteAllItems();
    const wxTreeItemId root = tree_->AddRoot("windows");
    addTree(tree_, root, target_);
    tree_->ExpandAll();
  }

  // Not owned: the form is this frame's parent and outlives it.
  wxWindow* target_;
  wxTreeCtrl* tree_ = nullptr;
};

}  // namespace

void openInspector(wxWindow* window) {
  // Owned by the toolkit as a child of the form: it closes with it.
  auto* inspector = new InspectorFrame(window);
  inspector->Show();
}

}  // namespace tvx::gui
