// The device tree: a node per PDO the PnP manager knows, and the queries tests
// make of it.
#include <algorithm>
#include <map>

#include "pnp_internal.h"

namespace ntsim::pnp {

namespace {

// Keeps the tree as a map that owns one node per PDO, with plain pointers between parents and
// children. node_of, add_node, drop_node and root_nodes take no lock, so their caller holds
// tree_lock; state and children take it themselves and must not be called with it held.
std::mutex g_lock;
std::map<PDEVICE_OBJECT, std::unique_ptr<Node>> g_nodes;

} // namespace

std::mutex& tree_lock() { return g_lock; }

Node* node_of(PDEVICE_OBJECT pdo)
{
    auto it = g_nodes.find(pdo);
    return it == g_nodes.end() ? nullptr : it->second.get();
}

Node* add_node(PDEVICE_OBJECT pdo, Node* parent)
{
    auto node = std::make_unique<Node>();
    node->pdo = pdo;
    node->parent = parent;
    Node* raw = node.get();
    // A node already stored for this PDO would be destroyed here, so a PDO is to be added only
    // once.
    g_nodes[pdo] = std::move(node);
    if (parent)
        parent->children.push_back(raw);
    return raw;
}

void drop_node(Node* node)
{
    if (node->parent) {
        auto& siblings = node->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    // Frees the node; its children would keep a dangling parent pointer and have to be dropped
    // first.
    g_nodes.erase(node->pdo);
}

std::vector<Node*> root_nodes()
{
    std::vector<Node*> roots;
    for (auto& [pdo, node] : g_nodes)
        if (!node->parent)
            roots.push_back(node.get());
    return roots;
}

DeviceState state(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Node* node = node_of(pdo);
    return node ? node->state : DeviceState::Removed;
}

std::vector<PDEVICE_OBJECT> children(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<PDEVICE_OBJECT> out;
    if (Node* node = node_of(pdo))
        for (Node* child : node->children)
            out.push_back(child->pdo);
    return out;
}

} // namespace ntsim::pnp
