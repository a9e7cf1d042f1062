// Refuses a page build that is not exactly the six files the program embeds:
// the page, one script, one stylesheet, the favicon and the two fonts, each
// asset named name-HASH8.ext and referred to by the page or the stylesheet.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: check-dist.mjs <dist folder>");
  process.exit(2);
}

const EXPECTED = [
  ["page", /^index\.html$/],
  ["script", /^assets\/index-[A-Za-z0-9_-]{8}\.js$/],
  ["stylesheet", /^assets\/index-[A-Za-z0-9_-]{8}\.css$/],
  ["favicon", /^assets\/mark-rest-[A-Za-z0-9_-]{8}\.svg$/],
  ["regular font", /^assets\/IBMPlexMono-Regular-[A-Za-z0-9_-]{8}\.woff2$/],
  ["semibold font", /^assets\/IBMPlexMono-SemiBold-[A-Za-z0-9_-]{8}\.woff2$/],
];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path).split("\\").join("/")];
  });
}

const problems = [];
const files = walk(dist).sort();
const found = {};
for (const [what, pattern] of EXPECTED) {
  const matches = files.filter((f) => pattern.test(f));
  if (matches.length !== 1) problems.push(`expected one ${what} (${pattern}), found ${matches.length}`);
  found[what] = matches[0];
}
for (const f of files) if (!EXPECTED.some(([, p]) => p.test(f))) problems.push(`unexpected file ${f}`);

if (problems.length === 0) {
  const page = readFileSync(join(dist, "index.html"), "utf8");
  const css = readFileSync(join(dist, found.stylesheet), "utf8");
  for (const what of ["script", "stylesheet", "favicon"])
    if (!page.includes(`"/${found[what]}"`)) problems.push(`index.html does not refer to /${found[what]}`);
  for (const what of ["regular font", "semibold font"])
    if (!css.includes(`/${found[what]}`)) problems.push(`the stylesheet does not refer to /${found[what]}`);
  if (!/<body>\s*<div id="root"><\/div>\s*<\/body>/.test(page))
    problems.push("index.html's body is not the one empty root element");
  if (/<script(?![^>]*type="module")/.test(page)) problems.push("index.html has a script that is not the module");
}

if (problems.length > 0) {
  console.error(`check-dist: ${dist} is not the six embedded files:\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
console.log(`check-dist: ${files.length} files, as embedded`);
