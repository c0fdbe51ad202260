// node file_api_reader.mjs PACKAGE BUILD_DIR: reads the file API reply of
// BUILD_DIR with the npm package cmake-file-api (its directory PACKAGE), every
// object the newest index names and every target of each codemodel, through
// the package's schemas. Prints, as JSON, the absolute paths of the sources,
// include directories and artifacts it reports; a file that the schemas
// reject ends it with status 1 and the reason.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [packageDir, buildDir] = process.argv.slice(2);
const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, "package.json"), "utf-8"));
const entry = manifest.exports?.["."];
const entryFile = typeof entry === "string" ? entry : (entry?.import ?? entry?.default ?? manifest.main);
const api = await import(pathToFileURL(path.join(packageDir, entryFile)).href);

// The package's own finder needs a newer Node.js (fs.promises.glob): the
// newest index is the one with the largest name.
const replyDir = path.join(buildDir, ".cmake", "api", "v1", "reply");
const indexes = fs.readdirSync(replyDir).filter((name) => /^index-.*\.json$/.test(name)).sort();
if (indexes.length === 0)
    throw new Error(`no index-*.json in ${replyDir}`);
const index = await api.readReplyIndex(path.join(replyDir, indexes[indexes.length - 1]));

// The schema for an object of version major.minor: the newest one the package
// has of that major version and no newer minor.
function schemaVersion(perVersion, version, what) {
    const known = Object.keys(perVersion)
        .map((key) => key.split(".").map(Number))
        .filter(([major, minor]) => major === version.major && minor <= version.minor)
        .sort((a, b) => a[1] - b[1]);
    if (known.length === 0)
        throw new Error(`no schema for ${what} ${version.major}.${version.minor}`);
    return known[known.length - 1].join(".");
}

const found = { files: 0, sources: [], includes: [], artifacts: [] };
for (const object of index.objects) {
    const file = path.join(replyDir, object.jsonFile);
    ++found.files;
    switch (object.kind) {
    case "codemodel": {
        const codemodel = await api.readCodemodel(file);
        const targetVersion = schemaVersion(api.targetSchemaPerVersion, object.version, "target");
        for (const configuration of codemodel.configurations) {
            for (const reference of configuration.targets) {
                const target = await api.readTarget(path.join(replyDir, reference.jsonFile), targetVersion);
                ++found.files;
                // Sources are relative to the top-level source directory and
                // artifacts to the top-level build directory, where inside them.
                for (const source of target.sources ?? [])
                    found.sources.push(path.resolve(codemodel.paths.source, source.path));
                for (const group of target.compileGroups ?? []) {
                    for (const include of group.includes ?? [])
                        found.includes.push(include.path);
                }
                for (const artifact of target.artifacts ?? [])
                    found.artifacts.push(path.resolve(codemodel.paths.build, artifact.path));
            }
        }
        break;
    }
    case "cache":
        await api.readCache(file, schemaVersion(api.cacheSchemaPerVersion, object.version, "cache"));
        break;
    case "cmakeFiles":
        await api.readCmakeFiles(
            file, schemaVersion(api.cmakeFilesSchemaPerVersion, object.version, "cmakeFiles"));
        break;
    case "toolchains":
        await api.readToolchains(
            file, schemaVersion(api.toolchainsSchemaPerVersion, object.version, "toolchains"));
        break;
    case "configureLog":
        await api.readConfigureLog(
            file, schemaVersion(api.configureLogSchemaPerVersion, object.version, "configureLog"));
        break;
    default:
        throw new Error(`no reader for ${object.kind} in ${object.jsonFile}`);
    }
}
process.stdout.write(JSON.stringify(found) + "\n");
