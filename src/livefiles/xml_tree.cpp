// Strict XML parsing, element paths and serialisation over libxml2.
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include "livefiles.hpp"

namespace kestrelune::livefiles::detail {

namespace {

const xmlChar* xml_text(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Keeps the parser's first complaint; later ones are mostly consequences.
struct ParseErrors {
    std::string first;
};

// libxml2 2.12 made the error it hands over const.
#if LIBXML_VERSION >= 21200
void collect_error(void* user_data, const xmlError* error) {
#else
void collect_error(void* user_data, xmlErrorPtr error) {
#endif
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
    auto* errors = static_cast<ParseErrors*>(ctxt->_private);
    if (errors == nullptr || !errors->first.empty() || error == nullptr) return;
    std::string message = error->message != nullptr ? error->message : "unknown parser error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    errors->first = message + " (line " + std::to_string(error->line) + ", column " +
                    std::to_string(error->int2) + ")";
}

struct CtxtFree {
    void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};

bool name_is(xmlNodePtr node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE &&
           std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

void children_named(xmlNodePtr parent, std::string_view name, std::vector<xmlNodePtr>& out) {
    for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
        if (name_is(c, name)) out.push_back(c);
    }
}

void descendants_named(xmlNodePtr parent, std::string_view name, std::vector<xmlNodePtr>& out) {
    for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (name_is(c, name)) out.push_back(c);
        descendants_named(c, name, out);
    }
}

std::vector<std::string_view> split_steps(std::string_view path) {
    std::vector<std::string_view> steps;
    while (true) {
        auto slash = path.find('/');
        steps.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return steps;
}

}  // namespace

void XmlDocFree::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

XmlDoc parse_xml(std::string_view text) {
    init_libxml();
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw XmlParseError("document too large to parse");
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw std::bad_alloc();
    ParseErrors errors;
    ctxt->_private = &errors;
    ctxt->sax->serror = collect_error;
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDATTR: entities
    // stay references and no outside DTD is read; XML_PARSE_NONET forbids
    // any network access.
    XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                 XML_PARSE_NONET));
    if (!doc || !ctxt->wellFormed) {
        throw XmlParseError(errors.first.empty() ? std::string("not well-formed XML") : errors.first);
    }
    if (doc->encoding == nullptr) doc->encoding = xmlStrdup(xml_text("UTF-8"));
    if (xmlDocGetRootElement(doc.get()) == nullptr) throw XmlParseError("document has no root element");
    return doc;
}

_xmlNode* root_element(_xmlDoc* doc) { return xmlDocGetRootElement(doc); }

_xmlNode* find_path(_xmlNode* start, std::string_view path) {
    const bool any_depth = path.substr(0, 3) == ".//";
    if (any_depth) path.remove_prefix(3);
    std::vector<xmlNodePtr> current{start};
    bool first = true;
    for (std::string_view step : split_steps(path)) {
        std::vector<xmlNodePtr> next;
        for (xmlNodePtr node : current) {
            if (first && any_depth) {
                descendants_named(node, step, next);
            } else {
                children_named(node, step, next);
            }
        }
        if (next.empty()) return nullptr;
        current = std::move(next);
        first = false;
    }
    return current.front();
}

_xmlNode* find_descendant(_xmlNode* start, std::string_view name) {
    for (xmlNodePtr c = start->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (name_is(c, name)) return c;
        if (xmlNodePtr found = find_descendant(c, name)) return found;
    }
    return nullptr;
}

std::string element_name(_xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

void ValueSetter::set(_xmlNode* node, const std::string& value) {
    // The text reaches the tree as plain characters; the serialiser escapes
    // what markup would read.
    if (value.find('\0') != std::string::npos) saw_nul_ = true;
    xmlSetProp(node, xml_text("Value"), xml_text(value.c_str()));
}

std::string ValueSetter::document_text(_xmlNode* root) const {
    if (saw_nul_) {
        throw LiveFileError(
            "generated XML is not well-formed: the character U+0000 is not allowed in XML");
    }
    xmlBufferPtr buffer = xmlBufferCreate();
    if (buffer == nullptr) throw std::bad_alloc();
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL);
    if (save == nullptr) {
        xmlBufferFree(buffer);
        throw std::bad_alloc();
    }
    xmlSaveTree(save, root);
    xmlSaveClose(save);
    std::string body(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                      static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return std::string(XML_DECLARATION) + body;
}

}  // namespace kestrelune::livefiles::detail
