// The texts the store's benchmarks fill a history with (bench programs
// only): words drawn with a Zipf-like weight from a list of common English
// words, programming and office terms and a few Chinese ones, so that a
// few terms are very common, many are middling and a CJK term is among
// them.
#pragma once

#include <cmath>
#include <random>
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

}  // namespace kivo::store
