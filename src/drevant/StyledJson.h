// JSON text in the form of jsoncpp's Json::StyledWriter, made without the
// writer's growing document and the copy of it that it returns.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

namespace Quelix {
namespace DrevantApi {

// A list of a tree that is made one element at a time while the text is
// written, so that the whole list is never held as a tree: `placeholder` is
// the node of the tree that stands for it (its own content is not looked at),
// `make(i, out)` makes element i into `out`, a null value. A list of fewer
// than kStreamedListMin elements is made whole first (its layout depends on
// every element).
struct StreamedList {
    const Json::Value* placeholder = nullptr;
    size_t size = 0;
    std::function<void(size_t, Json::Value*)> make;
};
const size_t kStreamedListMin = 25;

// Writes the text Json::StyledWriter().write(root) gives (three spaces a level,
// a line end after the value), byte for byte, in pieces of a megabyte, and
// joins them into one text of its length when it is taken: the writer's own
// document grows by doubling and write() returns a copy of it, up to three
// times the text at once.
class StyledJsonWriter {
public:
    // Writes `root`, with `list` in its place when it has one.
    //   ensures: false (and nothing written) when the tree or an element holds
    //            what only jsoncpp's writer writes (a comment, a zero byte in
    //            a text).
    bool Write(const Json::Value& root, const StreamedList& list = StreamedList());
    // The text written, joined; the pieces are given back as they are joined.
    std::string Take();

private:
    std::vector<std::string> pieces_;
    size_t size_ = 0;
};

// The styled text of `root` (jsoncpp's own writer where the layout gives up).
std::string WriteStyledJson(const Json::Value& root);

}  // namespace DrevantApi
}  // namespace Quelix
