/*
 * Compares settings documents with a table of rules and words each mismatch as a message that
 * starts with its path. check() picks the rules that apply to the document's name, splits each
 * path into steps and lets a Walk follow them through the tree; the values reached are judged by
 * fits(), and expectedText() and shown() supply the wording. Problems from the rules come first in
 * the list, in table order, then those from the search for link objects. The public functions
 * return the first entry or the whole list; memberFits() judges a single value with the same
 * table.
 */
#include "settings/settings_checks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "secret_masking.h"
#include "settings/webhook_address.h"
#include "vud/data/json_serializer.h"

namespace settings_checks {

namespace {

enum class Kind { kBoolean, kText, kWholeNumber, kNumber, kObject, kArray };

// One member the agent reads with a fixed type. `path` is relative to the
// document, steps split by "/", "*" for any member or element, "" for the
// document itself.
struct Rule {
  const char* document;  // a member name, "*" for every document, kPipeline
  const char* path;
  Kind kind;
  // Inclusive bounds, read just for the number kinds. A number rule made without them would accept
  // 0 alone, which is why such rules go through number().
  double min = 0;
  double max = 0;
  // For kText: the texts allowed, compared with case. Empty means that any text will do.
  std::vector<std::string> choices = {};
  // Required always, or only when the parent has this member.
  bool required = false;
  const char* requiredWith = nullptr;
  // The step whose map's "id" names the owner in the message ("camera").
  int ownerStep = -1;
  // Must be set whenever ownerStep is, because where() turns it into a std::string once an owner
  // is known.
  const char* ownerWord = nullptr;
  // A text that names a file: no control character, which would cut the
  // name where it is opened or logged.
  bool fileName = false;
  // A check of a value that fits the kind: what is wrong with it, "" when
  // nothing is.
  std::string (*problemOf)(const Context&) = nullptr;
};

// Stands for the documents the caller lists as pipeline declarations, whatever their names are.
const char* const kPipeline = "$pipeline";
constexpr double kInt32Min = std::numeric_limits<int32_t>::min();
constexpr double kInt32Max = std::numeric_limits<int32_t>::max();
// Whole numbers of 64 bits, within what a double tells apart.
constexpr double kInt64Limit = 9007199254740992.0;

Rule number(const char* document, const char* path, Kind kind, double min, double max,
            bool required = false) {
  Rule rule{document, path, kind};
  rule.min = min;
  rule.max = max;
  rule.required = required;
  return rule;
}

Rule fileNameRule(const char* document, const char* path) {
  Rule rule{document, path, Kind::kText};
  rule.fileName = true;
  return rule;
}

Rule owned(Rule rule, int step, const char* word) {
  rule.ownerStep = step;
  rule.ownerWord = word;
  return rule;
}

// Outer members before inner ones: the first problem is the outermost.
const std::vector<Rule>& rules() {
  // Built at the first call and kept for the rest of the run; the initialisation of a local static
  // is thread-safe. Later calls return the same table, so references to its rules stay valid.
  static const std::vector<Rule> table = [] {
    const Kind B = Kind::kBoolean, T = Kind::kText, W = Kind::kWholeNumber, N = Kind::kNumber,
               O = Kind::kObject, A = Kind::kArray;
    std::vector<Rule> r;
    // The store's own flags.
    r.push_back({"*", "__force_constant", B});
    r.push_back({"*", "__force_no_web_reconfiguration", B});

    r.push_back({"static_configuration", "", O});
    r.push_back({"static_configuration", "frontend", O});
    r.push_back(number("static_configuration", "frontend/http_server_port", W, 0, 65535));
    r.push_back({"static_configuration", "preview", O});
    r.push_back({"static_configuration", "preview/draw_flag", T});
    r.push_back({"static_configuration", "preview/fullscreen", T});
    r.push_back({"static_configuration", "preset_activation_state", O});
    r.push_back({"static_configuration", "preset_activation_state/default_state", B});

    // The senders' numbers: a wrong one would start threads without end or
    // wrap around where it is read unsigned.
    r.push_back({"static_configuration", "platform", O});
    r.push_back(number("static_configuration", "platform/dispatchers_count", W, 1, 64));
    r.push_back(number("static_configuration", "platform/resend_on_success_count", W, 0, 1000000));
    r.push_back(
        number("static_configuration", "platform/data_keeper_max_bytes", W, 0, kInt64Limit));
    r.push_back(number("static_configuration", "platform/timeout", W, 1, 2147483));
    r.push_back(number("static_configuration", "platform/jpeg_quality", W, 0, 100));
    r.push_back({"static_configuration", "webhooks", O});
    r.push_back({"static_configuration", "webhooks/enable_webhook_image2jpg_conversion", B});
    r.push_back({"static_configuration", "webhooks/webhook_tracking_subscribers", A});
    r.push_back({"static_configuration", "webhooks/webhook_tracking_subscribers/*", O});
    for (const char* text : {"webhooks/webhook_tracking_subscribers/*/url",
                             "webhooks/webhook_tracking_subscribers/*/type",
                             "webhooks/webhook_tracking_subscribers/*/host",
                             "webhooks/webhook_tracking_subscribers/*/port",
                             "webhooks/webhook_tracking_subscribers/*/path",
                             "webhooks/webhook_tracking_subscribers/*/ca_file"}) {
      r.push_back({"static_configuration", text, T});
    }
    for (const char* flag : {"webhooks/webhook_tracking_subscribers/*/is_secure",
                             "webhooks/webhook_tracking_subscribers/*/disable_ssl_verification"}) {
      r.push_back({"static_configuration", flag, B});
    }
    // After its members: a member of the wrong kind is named first.
    Rule address{"static_configuration", "webhooks/webhook_tracking_subscribers/*", O};
    // Same path and kind as the object rule further up, which has already reported an entry that
    // is no object; this one just runs the extra check on entries that fit.
    address.problemOf = webhook_address::problemOf;
    r.push_back(address);
    r.push_back({"static_configuration", "mqtt_settings", O});
    r.push_back(number("static_configuration", "mqtt_settings/mqtt_port", W, 1, 65535));
    r.push_back(number("static_configuration", "mqtt_settings/qos", W, 0, 2));
    r.push_back(number("static_configuration", "mqtt_settings/keep_alive", W, 0, 65535));
    // The template version names the face nodes' recogniser file.
    r.push_back({"static_configuration", "platform/VUD_method_version", O});
    r.push_back(
        fileNameRule("static_configuration", "platform/VUD_method_version/last_template_version"));

    r.push_back({"log_params", "", O});
    Rule level{"log_params", "sev_level", T};
    level.choices = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    r.push_back(level);
    r.push_back(number("log_params", "rotation_size", W, 1, kInt32Max));
    r.push_back(number("log_params", "max_files_count", W, 1, kInt32Max));
    r.push_back({"log_params", "auto_flush", T});
    r.push_back({"log_params", "traces", O});
    r.push_back({"log_params", "traces/enabled", B});

    // The pipeline declaration, as the compiler reads it.
    r.push_back({kPipeline, "", O});
    r.push_back({kPipeline, "pipelines", A});
    Rule relations{kPipeline, "relations", O};
    // Even a pipeline without links must give "relations": {}. StreamUuidSanityCheck also rejects
    // a compiled "system" without that member.
    relations.required = true;
    r.push_back(relations);
    r.push_back({kPipeline, "relations/*", A});
    r.push_back({kPipeline, "relations/*/*", T});
    r.push_back({kPipeline, "pipelines/*", O});
    r.push_back(owned({kPipeline, "pipelines/*/internal_name", T}, 1, "node"));
    Rule id = owned({kPipeline, "pipelines/*/id", T}, 1, "node");
    // A node without "internal_name" may leave out its id; one with it may not.
    id.requiredWith = "internal_name";
    r.push_back(id);
    r.push_back(owned({kPipeline, "pipelines/*/is_service", B}, 1, "node"));
    r.push_back(owned({kPipeline, "pipelines/*/is_preset", B}, 1, "node"));
    r.push_back(owned({kPipeline, "pipelines/*/gates", A}, 1, "node"));
    r.push_back(owned({kPipeline, "pipelines/*/gates/*", O}, 1, "node"));
    Rule gateId = owned({kPipeline, "pipelines/*/gates/*/id", T}, 1, "node");
    gateId.required = true;
    r.push_back(gateId);
    Rule gateKind = owned({kPipeline, "pipelines/*/gates/*/kind", T}, 1, "node");
    gateKind.choices = {"in", "out"};
    gateKind.required = true;
    r.push_back(gateKind);
    // The node binds each gate through its link; without one it cannot start.
    Rule gateLink = owned({kPipeline, "pipelines/*/gates/*/internal_link", T}, 1, "node");
    gateLink.required = true;
    r.push_back(gateLink);

    // The face nodes' files of the engine's configuration folder.
    r.push_back(owned(fileNameRule(kPipeline, "pipelines/*/video_worker_config"), 1, "node"));
    r.push_back(owned({kPipeline, "pipelines/*/VUD_method_version", O}, 1, "node"));
    r.push_back(
        owned(fileNameRule(kPipeline, "pipelines/*/VUD_method_version/last_template_version"), 1,
              "node"));

    // The camera of a node, as the camera factory reads it.
    const char* camera = "camera";
    r.push_back(owned({kPipeline, "pipelines/*/color_camera", O}, 1, "node"));
    Rule provider = owned({kPipeline, "pipelines/*/color_camera/provider", T}, 2, camera);
    provider.choices = {"native", "opencv", "openni", "custom_video_batch"};
    r.push_back(provider);
    r.push_back(owned({kPipeline, "pipelines/*/color_camera/stream", T}, 2, camera));
    r.push_back(owned({kPipeline, "pipelines/*/color_camera/id", T}, 2, camera));
    r.push_back(owned({kPipeline, "pipelines/*/color_camera/title", T}, 2, camera));
    r.push_back(owned({kPipeline, "pipelines/*/color_camera/stream_backend", T}, 2, camera));
    for (const char* whole : {"pipelines/*/color_camera/width", "pipelines/*/color_camera/height",
                              "pipelines/*/color_camera/device_id"}) {
      r.push_back(owned(number(kPipeline, whole, W, kInt32Min, kInt32Max), 2, camera));
    }
    r.push_back(owned(
        number(kPipeline, "pipelines/*/color_camera/stime_ms", W, -kInt64Limit, kInt64Limit), 2,
        camera));
    r.push_back(owned({kPipeline, "pipelines/*/color_camera/is_nonlocking_camera", B}, 2, camera));
    r.push_back(owned({kPipeline, "pipelines/*/color_camera/is_benchmark_camera", B}, 2, camera));
    // The crop is refused by the camera unless each fraction is given and
    // lies in 0...1 and the alignment is not negative.
    r.push_back(owned({kPipeline, "pipelines/*/color_camera/frame_crop", O}, 2, camera));
    for (const char* fraction :
         {"pipelines/*/color_camera/frame_crop/x", "pipelines/*/color_camera/frame_crop/y",
          "pipelines/*/color_camera/frame_crop/width",
          "pipelines/*/color_camera/frame_crop/height"}) {
      // The last argument makes the fraction required, but just inside a given "frame_crop":
      // without that map the walk ends before its last step and nothing is reported as missing.
      r.push_back(owned(number(kPipeline, fraction, N, 0, 1, true), 2, camera));
    }
    r.push_back(owned(
        number(kPipeline, "pipelines/*/color_camera/frame_crop/width_align", W, 0, kInt32Max), 2,
        camera));
    return r;
  }();
  return table;
}

std::vector<std::string> stepsOf(const std::string& path) {
  std::vector<std::string> steps;
  if (path.empty()) return steps;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path.find('/', begin);
    // At the last step end is npos; the length is then larger than what is left, and substr takes
    // the rest.
    steps.push_back(path.substr(begin, end - begin));
    if (end == std::string::npos) return steps;
    begin = end + 1;
  }
}

// The value of a number of any built-in type but bool; false for others.
bool numberOf(const Context& value, double& out) {
  // bool has no branch, so true is not taken for 1. The 64-bit types are cast because a double may
  // round them beyond 2^53. out is left alone when false is returned.
  if (value.is<long>()) {
    out = static_cast<double>(value.get<long>());
  } else if (value.is<double>()) {
    out = value.get<double>();
  } else if (value.is<int>()) {
    out = value.get<int>();
  } else if (value.is<long long>()) {
    out = static_cast<double>(value.get<long long>());
  } else if (value.is<unsigned long>()) {
    out = static_cast<double>(value.get<unsigned long>());
  } else if (value.is<unsigned long long>()) {
    out = static_cast<double>(value.get<unsigned long long>());
  } else if (value.is<unsigned int>()) {
    out = value.get<unsigned int>();
  } else if (value.is<float>()) {
    out = value.get<float>();
  } else {
    return false;
  }
  return true;
}

std::string numberText(double value) {
  // The bound keeps the cast to long long in range. 65535 gives "65535"; 0.5 becomes "0.500000"
  // and is cut to "0.5". kInt64Limit lies above the bound and takes the second way: its zeros are
  // cut back to the point, then the point goes, which leaves "9007199254740992".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  std::string text = std::to_string(value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string expectedText(const Rule& rule) {
  switch (rule.kind) {
    case Kind::kBoolean: return "true or false";
    case Kind::kText: {
      if (rule.fileName) return "a file name without control characters";
      if (rule.choices.empty()) return "a text";
      std::string text = "one of";
      for (std::size_t i = 0; i < rule.choices.size(); ++i) {
        text += (i == 0 ? " \"" : ", \"") + rule.choices[i] + "\"";
      }
      return text;
    }
    case Kind::kWholeNumber:
      return "a whole number " + numberText(rule.min) + "–" + numberText(rule.max);
    case Kind::kNumber: return "a number " + numberText(rule.min) + "–" + numberText(rule.max);
    case Kind::kObject: return "an object";
    case Kind::kArray: return "an array";
  }
  return std::string();
}

// A short view of what was given, secrets masked.
std::string shown(const Context& value) {
  constexpr std::size_t kShownBytes = 48;
  std::string text;
  try {
    text = vud::data::JSONSerializer::serialize(secret_masking::maskedCopy(value));
  } catch (const std::exception&) {
    return "a value that is no JSON";
  }
  if (text.size() > kShownBytes) {
    // text[cut] is the first byte dropped. If a character takes bytes 47 to 49, byte 48 is a
    // continuation byte, so cut goes back to 47 and the whole character is left out instead of
    // being split.
    std::size_t cut = kShownBytes;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

bool fits(const Rule& rule, const Context& value) {
  switch (rule.kind) {
    case Kind::kBoolean: return value.is<bool>();
    case Kind::kText: {
      if (!value.is<std::string>()) return false;
      const std::string& text = value.as<std::string>();
      if (rule.fileName) {
        for (const char c : text) {
          // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
          // 0x20; the cast keeps names with such letters acceptable.
          const auto byte = static_cast<unsigned char>(c);
          if (byte < 0x20 || byte == 0x7f) return false;
        }
      }
      if (rule.choices.empty()) return true;
      for (const std::string& choice : rule.choices) {
        if (text == choice) return true;
      }
      return false;
    }
    case Kind::kWholeNumber: {
      double number = 0;
      // NaN and the infinities are refused first; then floor() tells whole numbers apart, so a
      // double 80.0 passes for a port and 80.5 does not.
      return numberOf(value, number) && std::isfinite(number) && number == std::floor(number) &&
             number >= rule.min && number <= rule.max;
    }
    case Kind::kNumber: {
      double number = 0;
      return numberOf(value, number) && std::isfinite(number) && number >= rule.min &&
             number <= rule.max;
    }
    // An empty value that is neither object nor array fits both kinds; an empty array still fails
    // as an object, and an empty object as an array.
    case Kind::kObject: return value.isObject() || (value.empty() && !value.isArray());
    case Kind::kArray: return value.isArray() || (value.empty() && !value.isObject());
  }
  return false;
}

// Follows one rule through one document. It holds references to the rule, its steps and the common
// list of problems, so it must not outlive them; check() makes a new one for each rule that
// applies.
struct Walk {
  const Rule& rule;
  const std::vector<std::string>& steps;
  std::string document;
  // Stops at the first problem when set.
  bool firstOnly;
  std::vector<std::string>& problems;

  // path is empty or starts with "/", so plain joining is enough. Document "p", path
  // "/pipelines/0/gates/1/kind" and owner "det" give: p/pipelines/0/gates/1/kind (node "det").
  std::string where(const std::string& path, const std::string& owner) const {
    std::string text = document + path;
    if (!owner.empty()) text += " (" + std::string(rule.ownerWord) + " \"" + owner + "\")";
    return text;
  }

  bool done() const { return firstOnly && !problems.empty(); }

  void visit(const Context& node, std::size_t i, const std::string& path,
             const std::string& owner) {
    // Once done, the loops of the callers still run on, but each further visit ends here.
    if (done()) return;
    if (i == steps.size()) {
      if (!fits(rule, node)) {
        // A rule with its own check comes after the kind's, which told it.
        if (rule.problemOf != nullptr) return;
        problems.push_back(where(path, owner) + ": expected " + expectedText(rule) + ", got " +
                           shown(node));
      } else if (rule.problemOf != nullptr) {
        const std::string problem = rule.problemOf(node);
        if (!problem.empty()) problems.push_back(where(path, owner) + ": " + problem);
      }
      return;
    }
    const std::string& step = steps[i];
    auto descend = [&](const Context& child, const std::string& key) {
      // A copy for each child, so the id found in one list element does not reach the next. A
      // child without a text id keeps the owner known so far.
      std::string named = owner;
      if (static_cast<int>(i) == rule.ownerStep && child.isObject()) {
        const Context* id = child.findMember("id");
        if (id != nullptr && id->is<std::string>()) named = id->as<std::string>();
      }
      visit(child, i + 1, path + "/" + key, named);
    };
    // On a value that is neither object nor array, "*" matches nothing and reports nothing; that
    // is left to the rule for the container.
    if (step == "*") {
      if (node.isObject()) {
        for (const auto& [key, child] : node.items()) descend(child, key);
      } else if (node.isArray()) {
        long index = 0;
        for (const Context& child : node) descend(child, std::to_string(index++));
      }
      return;
    }
    // No message here: if "frontend" is 5, its own rule has reported it, and the rule for
    // "frontend/http_server_port" ends silently instead of adding a second one.
    if (!node.isObject()) return;
    const Context* child = node.findMember(step);
    if (child != nullptr) {
      descend(*child, step);
      return;
    }
    const bool last = i + 1 == steps.size();
    const bool required =
        rule.required || (rule.requiredWith != nullptr && node.findMember(rule.requiredWith));
    if (last && required) {
      problems.push_back(where(path + "/" + step, owner) + ": expected " + expectedText(rule) +
                         ", missing");
    }
  }
};

// Link objects are the stored form's business: a posted tree holds values.
void findLinks(const Context& node, const std::string& path, bool firstOnly,
               std::vector<std::string>& problems) {
  if (firstOnly && !problems.empty()) return;
  if (node.isObject()) {
    // The mere presence of the key decides, whatever its value. Nothing inside the link object is
    // searched further.
    if (node.findMember("$ref") != nullptr) {
      problems.push_back(path + ": expected a value, got a link object ({\"$ref\": …})");
      return;
    }
    for (const auto& [key, child] : node.items()) findLinks(child, path + "/" + key, firstOnly, problems);
  } else if (node.isArray()) {
    long index = 0;
    for (const Context& child : node) {
      findLinks(child, path + "/" + std::to_string(index++), firstOnly, problems);
    }
  }
}

std::vector<std::string> check(const std::string& name, const Context& document,
                               const std::set<std::string>& declarations, bool firstOnly) {
  std::vector<std::string> problems;
  for (const Rule& rule : rules()) {
    // A std::string, so that the comparisons below look at the characters and not at the addresses
    // of the literals.
    const std::string target = rule.document;
    // One document can match several groups: a declared pipeline that is an object also gets the
    // "*" rules.
    const bool applies = target == "*" ? document.isObject()
                         : target == kPipeline ? declarations.count(name) != 0
                                               : name == target;
    if (!applies) continue;
    const std::vector<std::string> steps = stepsOf(rule.path);
    Walk walk{rule, steps, name, firstOnly, problems};
    walk.visit(document, 0, std::string(), std::string());
    if (walk.done()) return problems;
  }
  // With firstOnly set this is reached just when no rule has objected, so a rule's problem is
  // named before a link object.
  findLinks(document, name, firstOnly, problems);
  return problems;
}

}  // namespace

std::string firstProblem(const std::string& name, const Context& document,
                         const std::set<std::string>& declarations) {
  std::vector<std::string> problems = check(name, document, declarations, true);
  // An empty text means that nothing was found.
  return problems.empty() ? std::string() : problems.front();
}

std::vector<std::string> allProblems(const std::string& name, const Context& document,
                                     const std::set<std::string>& declarations) {
  return check(name, document, declarations, false);
}

std::string firstProblem(const std::string& name, const Context& document,
                         const std::string& pipelineMember) {
  // The set is spelled out to choose the other overload; passing the text on would call this
  // function again without end.
  return firstProblem(name, document, std::set<std::string>{pipelineMember});
}

std::vector<std::string> allProblems(const std::string& name, const Context& document,
                                     const std::string& pipelineMember) {
  return allProblems(name, document, std::set<std::string>{pipelineMember});
}

bool memberFits(const std::string& document, const std::string& path, const Context& value) {
  for (const Rule& rule : rules()) {
    if (rule.document == document && rule.path == path) return fits(rule, value);
  }
  // A path without a rule is not restricted.
  return true;
}

}  // namespace settings_checks
