/*
 * Sends help as two SendReply calls, the text first, then the closing line with the capitalised
 * word.
 */
#include "engine/help.h"

#include "engine/catalogue.h"
#include "engine/reply.h"

namespace {

constexpr int TOPIC_WORD_SIZE = 8;  // the longest command word and its NUL

void CopyInCapitals(char* out, const char* word) {
  int i = 0;
  // Stops at seven characters, so a longer word is cut and the NUL fits.
  for (; word[i] != '\0' && i < TOPIC_WORD_SIZE - 1; ++i) {
    char c = word[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[i] = '\0';
}

}  // namespace

void SendHelp(Connection* connection, int helpText, const char* topicWord) {
  char closingWord[TOPIC_WORD_SIZE];
  CopyInCapitals(closingWord, topicWord);
  SendReply(connection, 214, helpText);
  SendReply(connection, 214, TEXT_END_OF_HELP, closingWord);
}
