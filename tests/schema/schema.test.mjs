// The tool contract seen by a standard JSON Schema implementation: Ajv in its
// 2020-12 mode with ajv-formats. The application checks calls with its own
// small validator (tests/mcp runs the same corpus through it); if the two
// disagreed, a client reading the advertised schemas would expect other
// answers than the application gives.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const contractText = readFileSync(here("../../src/mcp/protocol/tool_contract.json"), "utf8");
const contract = JSON.parse(contractText);
const corpus = JSON.parse(readFileSync(here("./corpus.json"), "utf8"));

const DRAFT = "https://json-schema.org/draft/2020-12/schema";

function newAjv() {
  // An unknown keyword or format fails compilation (strictSchema). A
  // "required" inside "then" naming a property declared at the top is the
  // contract's own form, so strictRequired stays off, as by default.
  const ajv = new Ajv2020({ strictSchema: true, strictNumbers: true, strictTypes: true, strictRequired: false });
  addFormats(ajv);
  return ajv;
}

function schemas() {
  const out = [];
  for (const tool of contract.tools) {
    out.push([`${tool.name} input`, tool.inputSchema]);
    out.push([`${tool.name} output`, tool.outputSchema]);
  }
  return out;
}

// ---- the corpus ----

function expand(value) {
  if (Array.isArray(value)) return value.map(expand);
  if (value !== null && typeof value === "object") {
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === "$repeat") {
      const [text, n] = value.$repeat;
      return text.repeat(n);
    }
    return Object.fromEntries(keys.map((k) => [k, expand(value[k])]));
  }
  return value;
}

function tokens(pointer) {
  assert.ok(pointer.startsWith("/"), `pointer ${pointer}`);
  return pointer.slice(1).split("/").map((t) => t.replaceAll("~1", "/").replaceAll("~0", "~"));
}

function parentOf(root, pointer) {
  const ts = tokens(pointer);
  let at = root;
  for (const t of ts.slice(0, -1)) {
    at = at[Array.isArray(at) ? Number(t) : t];
    assert.ok(at !== undefined && at !== null, `pointer ${pointer} leads nowhere`);
  }
  return [at, ts[ts.length - 1]];
}

function materialise(c) {
  let value = structuredClone(c.value !== undefined ? c.value : corpus.bases[c.base]);
  assert.ok(value !== undefined, `case ${c.name}: no value and no base`);
  for (const pointer of c.unset ?? []) {
    const [parent, last] = parentOf(value, pointer);
    if (Array.isArray(parent)) parent.splice(Number(last), 1);
    else delete parent[last];
  }
  for (const [pointer, v] of Object.entries(c.set ?? {})) {
    const [parent, last] = parentOf(value, pointer);
    parent[Array.isArray(parent) ? Number(last) : last] = expand(v);
  }
  return expand(value);
}

test("the corpus gets the same verdicts from Ajv, known differences apart", () => {
  const ajv = newAjv();
  const validators = new Map();
  for (const tool of contract.tools) {
    validators.set(`${tool.name} input`, ajv.compile(tool.inputSchema));
    validators.set(`${tool.name} output`, ajv.compile(tool.outputSchema));
  }
  const wrong = [];
  let differences = 0;
  for (const c of corpus.cases) {
    const validate = validators.get(`${c.tool} ${c.schema}`);
    assert.ok(validate, `case ${c.name}: no ${c.schema} schema for ${c.tool}`);
    const verdict = validate(materialise(c));
    if (c.known_difference !== undefined) {
      // The contract is stricter here; the case stays listed only while Ajv
      // really does accept it.
      assert.equal(c.valid, false, `case ${c.name}: a known difference must be a refusal`);
      if (verdict !== true) wrong.push(`${c.name}: listed as a known difference, but Ajv refuses it too`);
      differences += 1;
    } else if (verdict !== c.valid) {
      wrong.push(`${c.name}: expected ${c.valid}, Ajv says ${verdict}`);
    }
  }
  assert.deepEqual(wrong, []);
  assert.ok(differences >= 5, "the known differences are in the corpus");
});

test("the corpus covers every schema of the contract", () => {
  const covered = new Set(corpus.cases.map((c) => `${c.tool} ${c.schema}`));
  const missing = schemas().map(([name]) => name).filter((name) => !covered.has(name));
  assert.deepEqual(missing, []);
});

// ---- the schemas themselves ----

test("each of the 28 schemas is valid against the 2020-12 meta-schema", () => {
  const ajv = newAjv();
  const all = schemas();
  assert.equal(all.length, 28);
  for (const [name, schema] of all) {
    assert.equal(schema.$schema, DRAFT, `${name}: $schema`);
    assert.equal(schema.type, "object", `${name}: type`);
    const ok = ajv.validateSchema(schema);
    assert.ok(ok, `${name}: ${ajv.errorsText(ajv.errors)}`);
    // Compiling in strict mode also refuses unknown keywords and formats.
    assert.doesNotThrow(() => ajv.compile(schema), name);
  }
});

test("a schema the meta-schema refuses is caught", () => {
  // Guards the check above against passing vacuously.
  const ajv = newAjv();
  assert.equal(ajv.validateSchema({ $schema: DRAFT, type: "object", minLength: -1 }), false);
  assert.equal(ajv.validateSchema({ $schema: DRAFT, type: "objekt" }), false);
});

test("every schema is standalone: its references resolve under its own $defs", () => {
  for (const [name, schema] of schemas()) {
    const refs = [];
    const walk = (v) => {
      if (Array.isArray(v)) v.forEach(walk);
      else if (v !== null && typeof v === "object") {
        if (typeof v.$ref === "string") refs.push(v.$ref);
        Object.values(v).forEach(walk);
      }
    };
    walk(schema);
    const defs = Object.keys(schema.$defs ?? {});
    assert.deepEqual(defs, [...defs].sort(), `${name}: $defs in alphabetical order`);
    for (const ref of refs) {
      assert.match(ref, /^#\/\$defs\/[A-Za-z]+$/, `${name}: ${ref}`);
      assert.ok(defs.includes(ref.slice("#/$defs/".length)), `${name}: ${ref} is not under its $defs`);
    }
    // Every definition is used, so no schema carries another tool's leftovers.
    for (const def of defs) {
      assert.ok(refs.includes(`#/$defs/${def}`), `${name}: $defs.${def} is never used`);
    }
  }
});

test("the document is two-space pretty JSON ending with one line feed", () => {
  assert.equal(contractText, JSON.stringify(contract, null, 2) + "\n");
});
