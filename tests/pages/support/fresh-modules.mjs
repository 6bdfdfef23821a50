// Loader hook: every simulated page load gets its own instances of the page modules.
// A load imports app.js?page=N; the query is carried to the modules it imports, so module
// state and element look-ups never leak from one loaded document into the next.
const BOOTSTRAP_DIR = new URL("../../../bootstrap/", import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  const result = await nextResolve(specifier, context);
  if (!result.url.startsWith(BOOTSTRAP_DIR) || !result.url.split("?")[0].endsWith(".js")) return result;
  const url = new URL(result.url);
  if (url.search === "" && context.parentURL) url.search = new URL(context.parentURL).search;
  // The page directory has no package.json of its own; its scripts are ES modules.
  return { ...result, url: url.href, format: "module" };
}
