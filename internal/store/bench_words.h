// The texts the store's benchmarks fill a history with (bench programs
// only): words drawn with a Zipf-like weight from a list of common English
// words, programming and office terms and a few Chinese ones, so that a
// few terms are very common, many are middling and a CJK term is among
// them.
#pragma once

#include <cmath>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kivo::store {

inline const std::vector<std::string> kBenchWords = {
    "the",      "of",        "and",     "to",       "in",        "is",       "that",      "for",      "it",
    "as",       "with",      "was",     "on",       "be",        "at",       "by",        "this",     "had",
    "not",      "are",       "but",     "from",     "or",        "have",     "an",        "they",     "which",
    "one",      "you",       "were",    "all",      "we",        "her",      "she",       "there",    "would",
    "their",    "will",      "when",    "who",      "him",       "been",     "has",       "more",     "if",
    "no",       "out",       "so",      "said",     "what",      "up",       "its",       "about",    "into",
    "than",     "them",      "can",     "only",     "other",     "new",      "some",      "could",    "time",
    "these",    "two",       "may",     "then",     "do",        "first",    "any",       "my",       "now",
    "such",     "like",      "our",     "over",     "man",       "me",       "even",      "most",     "made",
    "after",    "also",      "did",     "many",     "before",    "must",     "through",   "back",     "years",
    "where",    "much",      "your",    "way",      "well",      "down",     "should",    "because",  "each",
    "just",     "those",     "people",  "how",      "too",       "little",   "state",     "good",     "very",
    "make",     "world",     "still",   "own",      "see",       "men",      "work",      "long",     "get",
    "here",     "between",   "both",    "life",     "being",     "under",    "never",     "day",      "same",
    "another",  "know",      "while",   "last",     "might",     "us",       "great",     "old",      "year",
    "off",      "come",      "since",   "against",  "go",        "came",     "right",     "used",     "take",
    "three",    "function",  "return",  "const",    "struct",    "include",  "string",    "vector",   "error",
    "result",   "meeting",   "invoice", "password", "address",   "project",  "deadline",  "schedule", "budget",
    "今天",     "我们",      "工作",    "会议",     "项目",      "时间",     "问题",      "公司",     "学习",
    "天气",     "北京",      "上海",    "电话",     "地址",      "报告",     "文件",      "明天",     "朋友"};

// Words separated by spaces until the text holds at least `size` bytes.
inline std::string BenchWords(std::mt19937_64& rng, size_t size) {
  // Zipf-like word choice: low indexes are far more common.
  std::string out;
  std::uniform_real_distribution<double> u(0, 1);
  while (out.size() < size) {
    double x = u(rng);
    size_t w = static_cast<size_t>(std::pow(x, 2.5) * kBenchWords.size()) % kBenchWords.size();
    if (!out.empty()) out += ' ';
    out += kBenchWords[w];
  }
  return out;
}

// A vocabulary of `count` distinct made-up words of one to three
// syllables (an onset, a vowel, a coda: "brain", "tosheck", "plaumen"),
// the same for every run: texts of many distinct words, unlike the list
// above, where a text's words and the pairs of words that meet mostly
// recur in every other text.
inline std::vector<std::string> DistinctBenchWords(size_t count) {
  static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l",  "m",  "n",  "p",
                                        "r", "s", "t", "v", "w", "st", "tr", "ch", "sh", "br", "pl"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai"};
  static const char* const kCodas[] = {"", "", "n", "r", "s", "t", "l", "nd", "ck", "ng"};
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (out.size() < count) {
    std::string w;
    for (size_t n = 1 + rng() % 3; n > 0; --n) {
      w += kOnsets[rng() % std::size(kOnsets)];
      w += kVowels[rng() % std::size(kVowels)];
      w += kCodas[rng() % std::size(kCodas)];
    }
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  return out;
}

// Words of `words`, each as likely as another, separated by spaces until
// the text holds at least `size` bytes.
inline std::string BenchWordsOf(std::mt19937_64& rng, const std::vector<std::string>& words, size_t size) {
  std::string out;
  while (out.size() < size) {
    if (!out.empty()) out += ' ';
    out += words[rng() % words.size()];
  }
  return out;
}

}  // namespace kivo::store
