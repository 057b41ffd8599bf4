/*
 * Turns workflow records into JSON and back. Writing goes top down, each record building an
 * ordered object and handing its nested records to the overload for their type. Reading mirrors it
 * through a FieldReader: a workflow reads its stages and a stage its operator inputs, each through
 * a sub-reader that shares one sink of faults. Readers note a fault and carry on, so a record is
 * fit for use only once the outermost reader has been finished.
 */
#include "workflows/model.h"

#include "core/regex.h"

namespace nalto {

namespace {

// Declared ahead because the field helpers below call it before its definition.
std::optional<Timestamp> timestamp_from_json(const Json& v);

// Date-time fields of request bodies: ISO 8601 text; a date alone means
// midnight. Timestamp fields also keep a date alone as a date.
std::optional<DateTime> datetime_from_json(const Json& v);

// These lists are what forbid_extra accepts. A field added to a record must be added here as well
// as to its reader and its to_json, or a body this code wrote itself would be refused on the way
// back in.
const std::vector<std::string> kInputFields = {"id", "key", "label", "type", "required", "options"};
const std::vector<std::string> kStageFields = {"id",
                                               "name",
                                               "goal",
                                               "prompt",
                                               "operator_inputs",
                                               "artifact_inputs",
                                               "artifact_outputs",
                                               "gate",
                                               "capability_pack_override"};
const std::vector<std::string> kWorkflowFields = {"id",      "name",    "description", "schema_version", "capability_pack",
                                                  "created", "updated", "stages"};

// Starts from an explicit array so that an empty list is written as [] and not as null.
Json str_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// On either fault `out` keeps its earlier value and reading goes on, so one pass can report this
// fault beside those of other fields.
void datetime_field(FieldReader& r, std::string_view key, DateTime& out) {
  auto v = r.value_opt(key);
  if (!v) {
    r.fail(key, "missing", "Field required", nullptr);
    return;
  }
  auto t = datetime_from_json(*v);
  if (!t) {
    r.fail(key, "datetime_parsing", "Input should be a valid datetime", *v);
    return;
  }
  out = *t;
}

void timestamp_field(FieldReader& r, std::string_view key, Timestamp& out) {
  auto v = r.value_opt(key);
  if (!v) {
    r.fail(key, "missing", "Field required", nullptr);
    return;
  }
  auto t = timestamp_from_json(*v);
  if (!t) {
    r.fail(key, "datetime_parsing", "Input should be a valid datetime or date", *v);
    return;
  }
  out = *t;
}

std::optional<DateTime> datetime_from_json(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_datetime_wire(v.get<std::string>(), true);
}

std::optional<Timestamp> timestamp_from_json(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get<std::string>();
  // The date form is tried first so that a plain YYYY-MM-DD stays a Date and is written back
  // without a time; text that is no plain date falls through to the date-time parser.
  if (auto d = parse_date(s)) return Timestamp{*d};
  if (auto t = parse_datetime_wire(s, false)) return Timestamp{*t};
  return std::nullopt;
}

Json timestamp_to_json(const Timestamp& t) {
  if (const auto* d = std::get_if<Date>(&t)) return format_date(*d);
  // Timestamp has just two alternatives, so what is not a Date here is a DateTime.
  return format_datetime_wire(std::get<DateTime>(t));
}

}  // namespace

WorkflowSummary summarize(const Workflow& wf) {
  // Carries the number of stages instead of the stages themselves: a workflow of three stages
  // gives stage_count 3.
  return WorkflowSummary{wf.id, wf.name, wf.description, static_cast<int64_t>(wf.stages.size()), wf.updated};
}

Json to_json(const OperatorInput& in) {
  Json j = Json::object();
  j["id"] = in.id;
  j["key"] = in.key;
  j["label"] = in.label;
  j["type"] = in.type;
  j["required"] = in.required;
  j["options"] = str_list(in.options);
  return j;
}

Json to_json(const Stage& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["goal"] = s.goal;
  j["prompt"] = s.prompt;
  Json inputs = Json::array();
  for (const auto& in : s.operator_inputs) inputs.push_back(to_json(in));
  j["operator_inputs"] = inputs;
  j["artifact_inputs"] = str_list(s.artifact_inputs);
  j["artifact_outputs"] = str_list(s.artifact_outputs);
  j["gate"] = s.gate;
  j["capability_pack_override"] = json_or_null(s.capability_pack_override);
  return j;
}

Json to_json(const Workflow& wf) {
  Json j = Json::object();
  j["id"] = wf.id;
  j["name"] = wf.name;
  j["description"] = wf.description;
  j["schema_version"] = wf.schema_version;
  j["capability_pack"] = wf.capability_pack;
  j["created"] = timestamp_to_json(wf.created);
  j["updated"] = format_datetime_wire(wf.updated);
  Json stages = Json::array();
  for (const auto& s : wf.stages) stages.push_back(to_json(s));
  j["stages"] = stages;
  return j;
}

Json to_json(const WorkflowSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["stage_count"] = s.stage_count;
  j["updated"] = format_datetime_wire(s.updated);
  return j;
}

// Returns the input even when fields were faulty; the caller has to finish the reader before
// relying on it. By the key rule `due_date` passes, while `2nd` and `Due` are faults.
OperatorInput read_operator_input(FieldReader& r) {
  OperatorInput in;
  in.id = r.str("id");
  in.key = r.str("key");
  r.pattern("key", in.key, kInputKeyRe);
  in.label = r.str("label");
  in.type = r.str("type");
  r.one_of("type", in.type, kInputTypes);
  in.required = r.boolean_or("required", false);
  in.options = r.str_list_or("options");
  r.forbid_extra(kInputFields);
  return in;
}

namespace {

Stage read_stage(FieldReader& r) {
  Stage s;
  s.id = r.str("id");
  s.name = r.str("name");
  s.goal = r.str_or("goal", "");
  s.prompt = r.str_or("prompt", "");
  // An absent list leaves the stage without inputs and is no fault; a value that is not an array
  // is one.
  if (auto inputs = r.value_opt("operator_inputs")) {
    if (!inputs->is_array()) {
      r.fail("operator_inputs", "list_type", "Input should be a valid list", *inputs);
    } else {
      for (size_t i = 0; i < inputs->size(); ++i) {
        // The location grows with the nesting: a bad key in the second input of the third stage is
        // reported under stages, 2, operator_inputs, 1, counting from 0.
        FieldReader sub((*inputs)[i], r.loc_of("operator_inputs", i), &r.sink());
        s.operator_inputs.push_back(read_operator_input(sub));
      }
    }
  }
  s.artifact_inputs = r.str_list_or("artifact_inputs");
  s.artifact_outputs = r.str_list_or("artifact_outputs");
  s.gate = r.boolean_or("gate", false);
  s.capability_pack_override = r.str_opt("capability_pack_override");
  r.forbid_extra(kStageFields);
  return s;
}

// Readers for nested records inside a larger body; faults go to the
// reader's sink with locations under `key`.
Workflow read_workflow(FieldReader& r) {
  Workflow wf;
  wf.id = r.str("id");
  // Stricter than kSlugRe: `my-flow` passes, `my_flow` is a fault.
  r.pattern("id", wf.id, kWorkflowIdRe);
  wf.name = r.str("name");
  wf.description = r.str_or("description", "");
  wf.schema_version = r.integer_or("schema_version", kSchemaVersion);
  wf.capability_pack = r.str_or("capability_pack", "documents");
  // The default is itself a listed pack, so leaving the field out passes this test.
  r.one_of("capability_pack", wf.capability_pack, kCapabilityPacks);
  timestamp_field(r, "created", wf.created);
  datetime_field(r, "updated", wf.updated);
  if (auto stages = r.value_opt("stages")) {
    if (!stages->is_array()) {
      r.fail("stages", "list_type", "Input should be a valid list", *stages);
    } else {
      for (size_t i = 0; i < stages->size(); ++i) {
        FieldReader sub((*stages)[i], r.loc_of("stages", i), &r.sink());
        wf.stages.push_back(read_stage(sub));
      }
    }
  }
  r.forbid_extra(kWorkflowFields);
  return wf;
}

}  // namespace

Workflow workflow_from_json(const Json& j) {
  FieldReader r(j);
  Workflow wf = read_workflow(r);
  // Has to run before the return: this is where the gathered faults become the exception, and
  // without it a half-filled workflow would reach the caller.
  r.finish();
  return wf;
}

}  // namespace nalto
