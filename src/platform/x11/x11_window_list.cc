#include "platform/x11/x11_window_list.h"

#include <xcb/res.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/x11/x11_connection.h"

namespace qh {

using x11::Reply;

namespace {

// Property values are read up to this many 32-bit units; titles are cut far shorter later.
constexpr uint32_t kTitleUnits = 4096;
constexpr uint32_t kListUnits = 65536;

const std::vector<std::string_view> kAtomNames = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
};

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string_view propertyBytes(const xcb_get_property_reply_t* reply) {
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<size_t>(xcb_get_property_value_length(reply))};
}

// The values of a format-32 property, empty when it is absent or of another format.
std::vector<uint32_t> propertyWords(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 32) return {};
  const auto* words = static_cast<const uint32_t*>(xcb_get_property_value(reply));
  return {words, words + xcb_get_property_value_length(reply) / 4};
}

Reply<xcb_get_property_reply_t> getReply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  // An error (the window vanished meanwhile) comes back as a null reply; the error itself is
  // freed by XCB when not asked for.
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
}

}  // namespace

struct X11WindowList::Atoms {
  explicit Atoms(const std::vector<xcb_atom_t>& a)
      : clientListStacking(a[0]),
        wmPid(a[1]),
        wmName(a[2]),
        utf8String(a[3]),
        compoundText(a[4]),
        wmState(a[5]),
        wmStateHidden(a[6]),
        wmWindowType(a[7]) {
    const int64_t layers[] = {
        WindowLayer::normal,   WindowLayer::normal,       WindowLayer::desktop,  WindowLayer::dock,
        WindowLayer::floating, WindowLayer::floating,     WindowLayer::floating, WindowLayer::menu,
        WindowLayer::menu,     WindowLayer::menu,         WindowLayer::menu,     WindowLayer::menu,
        WindowLayer::menu,     WindowLayer::notification,
    };
    for (size_t i = 0; i < std::size(layers); ++i) typeLayers.push_back({a[8 + i], layers[i]});
  }

  // The layer of the first window type this list knows; types are in order of preference.
  int64_t layerOf(const std::vector<uint32_t>& types) const {
    for (uint32_t type : types) {
      for (const auto& [atom, layer] : typeLayers) {
        if (atom != XCB_ATOM_NONE && atom == type) return layer;
      }
    }
    return WindowLayer::normal;  // untyped managed windows are normal ones
  }

  xcb_atom_t clientListStacking, wmPid, wmName, utf8String, compoundText, wmState, wmStateHidden,
      wmWindowType;
  std::vector<std::pair<xcb_atom_t, int64_t>> typeLayers;
};

X11WindowList::X11WindowList(std::string displayName) : displayName_(std::move(displayName)) {}
X11WindowList::~X11WindowList() = default;

bool X11WindowList::connect() {
  if (connection_ && !connection_->broken()) return true;
  connection_.reset();
  owners_.clear();  // window ids mean nothing on a new connection
  connection_ = x11::Connection::open(displayName_);
  if (!connection_) return false;
  atoms_ = std::make_unique<Atoms>(connection_->internAtoms(kAtomNames));
  haveResourceExtension_ = false;
  xcb_connection_t* c = connection_->get();
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  if (res && res->present) {
    // Client pids need X-Resource 1.2.
    Reply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    haveResourceExtension_ =
        version &&
        (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
  }
  return !connection_->broken();
}

std::optional<std::vector<WindowInfo>> X11WindowList::windows(const OwnerFilter& wanted) {
  if (!connect()) return std::nullopt;
  xcb_connection_t* c = connection_->get();
  const xcb_window_t root = connection_->root();
  const Atoms& atoms = *atoms_;

  std::vector<xcb_window_t> ids;
  auto stacking = getReply(
      c, xcb_get_property(c, 0, root, atoms.clientListStacking, XCB_ATOM_WINDOW, 0, kListUnits));
  const bool managed = stacking && stacking->type == XCB_ATOM_WINDOW;
  if (managed) {
    auto words = propertyWords(stacking.get());
    ids.assign(words.begin(), words.end());
  } else {
    // No window manager: the top-level windows are the root's children, bottom-most first.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) {
      connection_.reset();
      return std::nullopt;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
  }

  // Each phase sends its requests for every window before it reads the first reply, so a phase
  // costs one round trip however many windows there are.

  // Phase 1: who owns each window. A window's owner does not change, so only windows new since
  // the last call are asked; an unchanged desktop costs no request here.
  struct Owner {
    xcb_window_t id;
    int32_t pid = 0;
  };
  std::vector<Owner> owners;
  owners.reserve(ids.size());
  std::vector<std::pair<size_t, xcb_get_property_cookie_t>> first;
  for (xcb_window_t id : ids) {
    auto known = owners_.find(id);
    owners.push_back({id, known != owners_.end() ? known->second : 0});
    if (known == owners_.end()) {
      first.push_back(
          {owners.size() - 1, xcb_get_property(c, 0, id, atoms.wmPid, XCB_ATOM_CARDINAL, 0, 1)});
    }
  }
  for (const auto& [i, cookie] : first) {
    if (auto words = propertyWords(getReply(c, cookie).get()); !words.empty()) {
      owners[i].pid = static_cast<int32_t>(words[0]);
    }
  }
  // Windows that do not say who owns them: ask the server which client created them.
  if (haveResourceExtension_) {
    std::vector<std::pair<size_t, xcb_res_query_client_ids_cookie_t>> queries;
    for (size_t i = 0; i < owners.size(); ++i) {
      if (owners[i].pid > 0) continue;
      xcb_res_client_id_spec_t query{owners[i].id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      queries.push_back({i, xcb_res_query_client_ids(c, 1, &query)});
    }
    for (const auto& [i, cookie] : queries) {
      Reply<xcb_res_query_client_ids_reply_t> reply(
          xcb_res_query_client_ids_reply(c, cookie, nullptr));
      if (!reply) continue;  // the window is gone, or its client is remote: no pid to give
      for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        // Which client id it is, and how many 32-bit values follow it.
        const auto& [clientId, valueCount] = *it.data;
        if ((clientId.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && valueCount >= 1) {
          owners[i].pid = static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
          break;
        }
      }
    }
  }
  // Unknown owners are asked again next time: a client may set _NET_WM_PID after mapping.
  owners_.clear();
  for (const Owner& owner : owners) {
    if (owner.pid > 0) owners_.emplace(owner.id, owner.pid);
  }
  if (wanted) {
    std::erase_if(owners, [&](const Owner& owner) { return !wanted(owner.pid); });
  }

  // Phase 2: states, titles, types and frames of the windows asked for.
  struct Details {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_property_cookie_t netName, name, state, type;
  };
  std::vector<Details> second;
  second.reserve(owners.size());
  for (const Owner& owner : owners) {
    const xcb_window_t id = owner.id;
    second.push_back({
        xcb_get_window_attributes(c, id),
        xcb_get_geometry(c, id),
        xcb_translate_coordinates(c, id, root, 0, 0),
        xcb_get_property(c, 0, id, atoms.wmName, atoms.utf8String, 0, kTitleUnits),
        xcb_get_property(c, 0, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleUnits),
        xcb_get_property(c, 0, id, atoms.wmState, XCB_ATOM_ATOM, 0, 64),
        xcb_get_property(c, 0, id, atoms.wmWindowType, XCB_ATOM_ATOM, 0, 64),
    });
  }
  std::vector<WindowInfo> result;
  result.reserve(owners.size());
  for (size_t i = 0; i < owners.size(); ++i) {
    const Details& d = second[i];
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, d.attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, d.geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(c, d.position, nullptr));
    auto netName = getReply(c, d.netName);
    auto name = getReply(c, d.name);
    auto state = getReply(c, d.state);
    auto type = getReply(c, d.type);
    // A window destroyed since the list was read answers with errors: leave it out.
    if (!attributes || !geometry) continue;
    if (!managed && attributes->map_state == XCB_MAP_STATE_UNMAPPED) continue;
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;

    WindowInfo info;
    info.id = owners[i].id;
    info.ownerPid = owners[i].pid;
    if (netName && netName->type == atoms.utf8String && netName->format == 8) {
      info.title = std::string(propertyBytes(netName.get()));
    } else if (name && name->format == 8) {
      const std::string_view bytes = propertyBytes(name.get());
      if (name->type == atoms.utf8String) {
        info.title = std::string(bytes);
      } else if (name->type == XCB_ATOM_STRING ||
                 (name->type == atoms.compoundText && bytes.find('\x1b') == bytes.npos)) {
        // Compound text without escape sequences is plain Latin-1; with them it switches
        // character sets, which only Xlib's locale machinery decodes, so such a title is left
        // out rather than garbled.
        info.title = latin1ToUtf8(bytes);
      }
    }
    const auto stateAtoms = propertyWords(state.get());
    const bool hidden =
        std::find(stateAtoms.begin(), stateAtoms.end(), atoms.wmStateHidden) != stateAtoms.end();
    info.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
    info.layer = attributes->override_redirect ? WindowLayer::unmanaged
                                               : atoms.layerOf(propertyWords(type.get()));
    info.width = geometry->width;
    info.height = geometry->height;
    if (position) {
      info.x = position->dst_x;
      info.y = position->dst_y;
    }
    result.push_back(std::move(info));
  }

  if (connection_->broken()) {
    connection_.reset();
    return std::nullopt;
  }
  return result;
}

std::shared_ptr<WindowList> makeDesktopWindowList() { return std::make_shared<X11WindowList>(); }

}  // namespace qh
