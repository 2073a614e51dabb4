#include "protobuf_messages/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>
#include <stdexcept>

namespace protobuf_messages::yaml {

namespace {

struct TooManyEvents : std::runtime_error {
  TooManyEvents() : std::runtime_error("too many YAML events") {}
};

// Builds the tree of one document from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::size_t event_limit) : event_limit_(event_limit) {}

  std::shared_ptr<const Node> root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override { count(); }
  void OnDocumentEnd() override { count(); }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    count();
    add(std::make_shared<Node>(), anchor);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    count();
    const auto found = anchors_.find(anchor);
    // yaml-cpp refuses an unknown alias itself; a null keeps the tree whole regardless.
    add(found != anchors_.end() ? found->second : std::make_shared<Node>(), YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    count();
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Scalar;
    node->tag = tag;
    node->value = value;
    add(std::move(node), anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::Map, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  void count() {
    if (++events_ > event_limit_) throw TooManyEvents();
  }

  void add(std::shared_ptr<Node> node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      open_.back().node->items.push_back(std::move(node));
    }
  }

  // A collection's anchor counts only once the collection is complete: an alias inside the
  // collection it names would make the node hold itself, a cycle of shared pointers that is never
  // freed. Such an alias reads as null, like an unknown one.
  void open(Node::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    count();
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->tag = tag;
    add(node, YAML::NullAnchor);
    open_.push_back({std::move(node), anchor});
  }

  void close() {
    count();
    if (open_.empty()) return;
    if (open_.back().anchor != YAML::NullAnchor) {
      anchors_[open_.back().anchor] = open_.back().node;
    }
    open_.pop_back();
  }

  std::size_t event_limit_;
  std::size_t events_ = 0;
  std::shared_ptr<Node> root_;
  struct Open {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
  };
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::shared_ptr<Node>> anchors_;
};

}  // namespace

std::expected<std::shared_ptr<const Node>, LoadError> load_single_document(std::string_view text) {
  // Every event but the document's own consumes at least one character (a null takes its
  // indicator, a key without value its "?" or ","), so this bound only ever stops a loop.
  const std::size_t event_limit = 4 * text.size() + 16;
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    TreeBuilder first(event_limit);
    if (!parser.HandleNextDocument(first)) return std::unexpected(LoadError{"no YAML document"});
    TreeBuilder second(event_limit);
    if (parser.HandleNextDocument(second)) {
      return std::unexpected(LoadError{"more than one YAML document"});
    }
    if (!first.root()) return std::unexpected(LoadError{"no YAML document"});
    return first.root();
  } catch (const YAML::Exception& failure) {
    // Only the position: some of the parser's messages quote pieces of the text.
    if (failure.mark.is_null()) return std::unexpected(LoadError{"not valid YAML"});
    return std::unexpected(LoadError{"not valid YAML at line " +
                                     std::to_string(failure.mark.line + 1) + ", column " +
                                     std::to_string(failure.mark.column + 1)});
  } catch (const TooManyEvents&) {
    return std::unexpected(LoadError{"not valid YAML"});
  } catch (const std::exception&) {
    return std::unexpected(LoadError{"not valid YAML"});
  }
}

}  // namespace protobuf_messages::yaml
