#include "protobuf_messages/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>
#include <stdexcept>

namespace tarnwick::protobuf_messages {

namespace {

struct TooManyEvents : std::runtime_error {
  TooManyEvents() : std::runtime_error("too many YAML events") {}
};

struct ExpandsTooFar : std::runtime_error {
  ExpandsTooFar() : std::runtime_error("YAML aliases expand too far") {}
};

// What a node costs its reader once every alias in it is copied out: its text and tag, and a
// little for the entry itself, so that aliases of tiny scalars count too.
constexpr std::size_t kNodeWeight = 8;

// Builds the tree of one document from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(std::size_t event_limit, std::size_t expansion_limit)
      : event_limit_(event_limit), expansion_limit_(expansion_limit) {}

  std::shared_ptr<const YamlNode> root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override { count(); }
  void OnDocumentEnd() override { count(); }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    count();
    add(std::make_shared<YamlNode>(), kNodeWeight, anchor);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    count();
    const auto found = anchors_.find(anchor);
    // yaml-cpp refuses an unknown alias itself; a null keeps the tree whole regardless.
    if (found == anchors_.end()) {
      add(std::make_shared<YamlNode>(), kNodeWeight, YAML::NullAnchor);
      return;
    }
    // The tree shares the aliased node, but every reader copies it out once per use: the
    // document is what it expands to, and that is bounded before anything is read from it.
    const std::size_t weight = found->second.weight;
    if (weight > expansion_limit_ - expanded_) throw ExpandsTooFar();
    expanded_ += weight;
    add(found->second.node, weight, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    count();
    auto node = std::make_shared<YamlNode>();
    node->kind = YamlNode::Kind::Scalar;
    node->tag = tag;
    node->value = value;
    const std::size_t weight = kNodeWeight + tag.size() + value.size();
    add(std::move(node), weight, anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Map, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  void count() {
    if (++events_ > event_limit_) throw TooManyEvents();
  }

  void add(std::shared_ptr<YamlNode> node, std::size_t weight, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {node, weight};
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      open_.back().weight += weight;
      open_.back().node->items.push_back(std::move(node));
    }
  }

  // A collection's anchor counts only once the collection is complete: an alias inside the
  // collection it names would make the node hold itself, a cycle of shared pointers that is never
  // freed. Such an alias reads as null, like an unknown one.
  void open(YamlNode::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    count();
    auto node = std::make_shared<YamlNode>();
    node->kind = kind;
    node->tag = tag;
    open_.push_back({node, anchor, kNodeWeight + tag.size()});
    // Counted into its parent when it closes, with everything it holds.
    if (open_.size() == 1) {
      root_ = std::move(node);
    } else {
      open_[open_.size() - 2].node->items.push_back(std::move(node));
    }
  }

  void close() {
    count();
    if (open_.empty()) return;
    const Open done = std::move(open_.back());
    open_.pop_back();
    if (done.anchor != YAML::NullAnchor) anchors_[done.anchor] = {done.node, done.weight};
    if (!open_.empty()) open_.back().weight += done.weight;
  }

  std::size_t event_limit_;
  std::size_t expansion_limit_;
  std::size_t events_ = 0;
  // The weight of every alias use so far.
  std::size_t expanded_ = 0;
  std::shared_ptr<YamlNode> root_;
  struct Open {
    std::shared_ptr<YamlNode> node;
    YAML::anchor_t anchor;
    std::size_t weight;
  };
  std::vector<Open> open_;
  struct Anchored {
    std::shared_ptr<YamlNode> node;
    std::size_t weight;
  };
  std::map<YAML::anchor_t, Anchored> anchors_;
};

}  // namespace

std::size_t expansion_limit_for(std::size_t text_size) {
  return text_size + kSmallDocumentExpansion;
}

std::expected<std::shared_ptr<const YamlNode>, YamlLoadError> load_single_document(
    std::string_view text) {
  // Every event but the document's own consumes at least one character (a null takes its
  // indicator, a key without value its "?" or ","), so this bound only ever stops a loop.
  const std::size_t event_limit = 4 * text.size() + 16;
  const std::size_t expansion_limit = expansion_limit_for(text.size());
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    TreeBuilder first(event_limit, expansion_limit);
    if (!parser.HandleNextDocument(first))
      return std::unexpected(YamlLoadError{"no YAML document"});
    TreeBuilder second(event_limit, expansion_limit);
    if (parser.HandleNextDocument(second)) {
      return std::unexpected(YamlLoadError{"more than one YAML document"});
    }
    if (!first.root()) return std::unexpected(YamlLoadError{"no YAML document"});
    return first.root();
  } catch (const YAML::Exception& failure) {
    // Only the position: some of the parser's messages quote pieces of the text.
    if (failure.mark.is_null()) return std::unexpected(YamlLoadError{"not valid YAML"});
    return std::unexpected(YamlLoadError{"not valid YAML at line " +
                                         std::to_string(failure.mark.line + 1) + ", column " +
                                         std::to_string(failure.mark.column + 1)});
  } catch (const ExpandsTooFar&) {
    return std::unexpected(YamlLoadError{"its aliases expand too far"});
  } catch (const TooManyEvents&) {
    return std::unexpected(YamlLoadError{"not valid YAML"});
  } catch (const std::exception&) {
    return std::unexpected(YamlLoadError{"not valid YAML"});
  }
}

}  // namespace tarnwick::protobuf_messages
