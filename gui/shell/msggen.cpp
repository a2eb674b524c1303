// Makes the GUI message table's C++ source from its tab-separated file:
//   vtmsggen guimsg.tsv guimsgargs.tsv out.cpp
// Every id from 0 to 1443 must be there once, in order; a text's escapes
// (\n, \t, \r, \\) are the only backslashes allowed.  The argument kinds file
// names a table ("gui" or "err"), a number and the kinds (i u c s f).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCount = 1444;

bool Fail(const std::string& where, const std::string& what) {
  std::cerr << where << ": " << what << "\n";
  return false;
}

// The text as a C++ string literal; false on a bad escape.
bool Literal(const std::string& text, std::string* out) {
  *out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      const char e = text[++i];
      if (e == 'n') *out += "\\n";
      else if (e == 't') *out += "\\t";
      else if (e == 'r') *out += "\\r";
      else if (e == '\\') *out += "\\\\";
      else return false;
    } else if (c == '"') {
      *out += "\\\"";
    } else if (c < 0x20) {
      return false;
    } else if (c >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);  // bytes as they are
      *out += buf;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += "\"";
  return true;
}

bool Run(const char* tsv, const char* args, const char* outName) {
  std::ifstream in(tsv);
  if (!in) return Fail(tsv, "cannot read");
  std::vector<std::string> texts;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::string where = std::string(tsv) + ":" + std::to_string(lineNo);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return Fail(where, "no tab");
    const std::string id = line.substr(0, tab);
    if (id != std::to_string(texts.size())) return Fail(where, "id " + id + " where " + std::to_string(texts.size()) + " was due");
    std::string lit;
    if (!Literal(line.substr(tab + 1), &lit)) return Fail(where, "bad character or escape");
    texts.push_back(lit);
  }
  if (texts.size() != kCount) return Fail(tsv, "holds " + std::to_string(texts.size()) + " ids, not 1444");

  std::ifstream ain(args);
  if (!ain) return Fail(args, "cannot read");
  std::vector<std::string> kinds;
  lineNo = 0;
  while (std::getline(ain, line)) {
    ++lineNo;
    const std::string where = std::string(args) + ":" + std::to_string(lineNo);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string table, number, rest, k;
    if (!std::getline(f, table, '\t') || !std::getline(f, number, '\t') || !std::getline(f, rest))
      return Fail(where, "not table TAB number TAB kinds");
    if (table != "gui" && table != "err") return Fail(where, "no such table " + table);
    std::istringstream ks(rest);
    std::string letters;
    while (ks >> k) {
      if (k.size() != 1 || std::string("iucsf").find(k[0]) == std::string::npos) return Fail(where, "no such kind " + k);
      letters += k;
    }
    for (char ch : number)
      if (ch < '0' || ch > '9') return Fail(where, "bad number");
    kinds.push_back("{'" + std::string(table == "gui" ? "g" : "e") + "', " + number + ", \"" + letters + "\"}");
  }

  std::ofstream out(outName);
  out << "// Generated from guimsg.tsv and guimsgargs.tsv; do not edit.\n"
         "#include \"gui/shell/guimsg.h\"\n\n"
         "const std::array<const char*, GUI_MSG_COUNT> guiMsgTable = {{\n";
  for (const std::string& t : texts) out << "    " << t << ",\n";
  out << "}};\n\nconst std::vector<MsgArgKinds> guiMsgArgKinds = {\n";
  for (const std::string& k : kinds) out << "    " << k << ",\n";
  out << "};\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vtmsggen guimsg.tsv guimsgargs.tsv out.cpp\n";
    return 2;
  }
  return Run(argv[1], argv[2], argv[3]) ? 0 : 1;
}
