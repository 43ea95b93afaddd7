#include "engine/help.h"

#include "engine/catalogue.h"
#include "engine/pump.h"
#include "platform/text.h"

namespace {

constexpr int TOPIC_WORD_SIZE = 8;  // the longest command word and its NUL

// The row of the first command word equal to the topic (letter case
// counting), else HELP's own row, which stands for the command list.
const CommandEntry* FindTopic(const char* topic) {
  const CommandEntry* help = nullptr;
  for (const CommandEntry* row = CommandTable; row->word != nullptr; ++row) {
    if (topic != nullptr && platform::lstrcmpA(topic, row->word) == 0) return row;
    if (row->code == CMD_HELP && help == nullptr) help = row;
  }
  return help;
}

void CopyInCapitals(char* out, const char* word) {
  int i = 0;
  for (; word[i] != '\0' && i < TOPIC_WORD_SIZE - 1; ++i) {
    char c = word[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[i] = '\0';
}

}  // namespace

void SendHelp(Connection* connection, const char* topic) {
  const CommandEntry* row = FindTopic(topic);
  char closingWord[TOPIC_WORD_SIZE];
  CopyInCapitals(closingWord, row->word);
  SendReply(connection, 214, row->code);
  SendReply(connection, 214, TEXT_END_OF_HELP, closingWord);
}
