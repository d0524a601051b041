#include "drevant/StyledJson.h"

#include <json/writer.h>

#include <cstring>
#include <vector>

namespace Quelix {
namespace DrevantApi {

namespace {

// Json::StyledWriter's layout, written in pieces. The steps are the writer's
// own (three spaces a level; an array of short scalars on one line when it
// fits in 74 characters; an indent skipped after " : "), with its number and
// string forms. A value it does not write the same way (a comment, a text
// holding a zero byte) makes it give up.
class StyledLayout {
public:
    StyledLayout(std::vector<std::string>* pieces, const StreamedList& list) : pieces_(pieces), list_(list) {}

    // False when the value holds what this layout leaves to jsoncpp.
    bool Write(const Json::Value& root)
    {
        if (!WriteValue(root)) return false;
        Add("\n", 1);
        return true;
    }
    size_t size() const { return size_; }

private:
    static const size_t kPieceBytes = size_t(1) << 20;

    void Add(const char* s, size_t n)
    {
        if (n == 0) return;
        if (pieces_->empty() || pieces_->back().size() + n > pieces_->back().capacity()) {
            pieces_->emplace_back();
            pieces_->back().reserve(n > kPieceBytes ? n : kPieceBytes);
        }
        pieces_->back().append(s, n);
        size_ += n;
        last_ = s[n - 1];
    }
    void Add(const std::string& s) { Add(s.data(), s.size()); }

    void Indent()
    {
        if (size_ != 0) {
            if (last_ == ' ') return;  // already indented
            if (last_ != '\n') Add("\n", 1);
        }
        Add(indent_);
    }
    void WithIndent(const std::string& s)
    {
        Indent();
        Add(s);
    }

    static bool HasComment(const Json::Value& v)
    {
        return v.hasComment(Json::commentBefore) || v.hasComment(Json::commentAfterOnSameLine) ||
               v.hasComment(Json::commentAfter);
    }

    // The one-line form of a scalar or an empty list or object.
    static bool Scalar(const Json::Value& v, std::string* out)
    {
        switch (v.type()) {
        case Json::nullValue: *out = "null"; return true;
        case Json::intValue: *out = Json::valueToString(v.asLargestInt()); return true;
        case Json::uintValue: *out = Json::valueToString(v.asLargestUInt()); return true;
        case Json::realValue: *out = Json::valueToString(v.asDouble()); return true;
        case Json::booleanValue: *out = Json::valueToString(v.asBool()); return true;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (!v.getString(&begin, &end)) {
                out->clear();
                return true;
            }
            if (std::memchr(begin, 0, static_cast<size_t>(end - begin)) != nullptr) return false;
            *out = Json::valueToQuotedString(std::string(begin, end).c_str());
            return true;
        }
        case Json::arrayValue: *out = "[]"; return v.empty();
        case Json::objectValue: *out = "{}"; return v.empty();
        }
        return false;
    }

    bool WriteValue(const Json::Value& v)
    {
        if (&v == list_.placeholder) return WriteStreamed();
        if (HasComment(v)) return false;
        if (v.type() == Json::arrayValue && !v.empty()) return WriteArray(v);
        if (v.type() == Json::objectValue && !v.empty()) {
            WithIndent("{");
            indent_.append(3, ' ');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) Add(",", 1);
                first = false;
                // The writer quotes a name as a C text.
                const std::string name = it.name();
                if (std::memchr(name.data(), 0, name.size()) != nullptr) return false;
                WithIndent(Json::valueToQuotedString(name.c_str()));
                Add(" : ", 3);
                if (!WriteValue(*it)) return false;
            }
            indent_.resize(indent_.size() - 3);
            WithIndent("}");
            return true;
        }
        std::string s;
        if (!Scalar(v, &s)) return false;
        Add(s);
        return true;
    }

    // The streamed list as WriteArray writes the whole one. A list long enough
    // to take many lines whatever its elements is written one element at a
    // time; a shorter one is made whole first (its layout depends on all of
    // its elements).
    bool WriteStreamed()
    {
        if (list_.size * 3 < kRightMargin) {
            Json::Value whole(Json::arrayValue);
            for (size_t i = 0; i < list_.size; ++i) {
                Json::Value element;
                list_.make(i, &element);
                whole.append(std::move(element));
            }
            return WriteValue(whole);
        }
        WithIndent("[");
        indent_.append(3, ' ');
        for (size_t i = 0; i < list_.size; ++i) {
            if (i > 0) Add(",", 1);
            Indent();
            Json::Value element;
            list_.make(i, &element);
            if (!WriteValue(element)) return false;
        }
        indent_.resize(indent_.size() - 3);
        WithIndent("]");
        return true;
    }

    bool WriteArray(const Json::Value& v)
    {
        const Json::ArrayIndex size = v.size();
        bool multiline = size * 3 >= kRightMargin;
        for (Json::ArrayIndex i = 0; i < size && !multiline; ++i)
            multiline = (v[i].isArray() || v[i].isObject()) && !v[i].empty();
        std::vector<std::string> children;
        if (!multiline) {
            // Scalars and empty lists only: one line when it fits.
            children.resize(size);
            Json::ArrayIndex length = 4 + (size - 1) * 2;
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (HasComment(v[i]) || !Scalar(v[i], &children[i])) return false;
                length += static_cast<Json::ArrayIndex>(children[i].size());
            }
            if (length < kRightMargin) {
                Add("[ ", 2);
                for (Json::ArrayIndex i = 0; i < size; ++i) {
                    if (i > 0) Add(", ", 2);
                    Add(children[i]);
                }
                Add(" ]", 2);
                return true;
            }
        }
        WithIndent("[");
        indent_.append(3, ' ');
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            if (i > 0) Add(",", 1);
            if (!children.empty()) {
                WithIndent(children[i]);
            } else {
                Indent();
                if (!WriteValue(v[i])) return false;
            }
        }
        indent_.resize(indent_.size() - 3);
        WithIndent("]");
        return true;
    }

    static const Json::ArrayIndex kRightMargin = 74;

    std::vector<std::string>* pieces_;
    const StreamedList& list_;
    std::string indent_;
    size_t size_ = 0;
    char last_ = 0;
};

}  // namespace

bool StyledJsonWriter::Write(const Json::Value& root, const StreamedList& list)
{
    pieces_.clear();
    StyledLayout layout(&pieces_, list);
    if (layout.Write(root)) {
        size_ = layout.size();
        return true;
    }
    pieces_.clear();
    size_ = 0;
    return false;
}

std::string StyledJsonWriter::Take()
{
    std::string text;
    text.reserve(size_);
    for (std::string& piece : pieces_) {
        text += piece;
        std::string().swap(piece);
    }
    pieces_.clear();
    size_ = 0;
    return text;
}

std::string WriteStyledJson(const Json::Value& root)
{
    StyledJsonWriter writer;
    if (writer.Write(root)) return writer.Take();
    return Json::StyledWriter().write(root);
}

}  // namespace DrevantApi
}  // namespace Quelix
