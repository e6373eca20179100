# The two R halves of tools/check-site. "prepare": the links of every page
# checked against the files of the site, and the checker pages the
# browser opens; "report": what the browser found, with the links, judged.
# Usage: Rscript tools/check-site.R prepare|report SITE OUT
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 3)
step <- args[[1]]
site <- normalizePath(args[[2]])
out <- normalizePath(args[[3]])

pages <- sort(list.files(site, "\\.html$", recursive = TRUE))
file_url <- function(path) paste0("file://", utils::URLencode(path))

# The local targets of a page's links, images, styles and scripts that are
# not files of the site.
broken_links <- function(page) {
  doc <- xml2::read_html(file.path(site, page))
  refs <- c(xml2::xml_attr(xml2::xml_find_all(doc, "//a[@href]"), "href"),
            xml2::xml_attr(xml2::xml_find_all(doc, "//img[@src]"), "src"),
            xml2::xml_attr(xml2::xml_find_all(doc, "//link[@href]"), "href"),
            xml2::xml_attr(xml2::xml_find_all(doc, "//script[@src]"), "src"))
  local <- refs[!grepl("^([a-z][a-z0-9+.-]*:|#|//)", refs, ignore.case = TRUE)]
  local <- unique(sub("[?#].*$", "", local))
  local <- local[nzchar(local)]
  target <- file.path(dirname(file.path(site, page)), utils::URLdecode(local))
  missing <- !file.exists(target) |
    (dir.exists(target) & !file.exists(file.path(target, "index.html")))
  local[missing]
}

if (step == "prepare") {
  links <- lapply(pages, broken_links)
  names(links) <- pages
  saveRDS(links, file.path(out, "links.rds"))
  urls <- vapply(file.path(site, pages), file_url, "")
  writeLines(c(
    "<!DOCTYPE html><html><head><meta charset='utf-8'><title>checking</title></head>",
    "<body><iframe id='f' style='width:1280px;height:4000px;border:0'></iframe>",
    "<pre id='result'></pre><script>",
    sprintf("const pages = [%s];", paste0("'", urls, "'", collapse = ",")),
    "const results = []; const frame = document.getElementById('f'); let i = 0;",
    "function next() {",
    "  if (i >= pages.length) {",
    "    document.getElementById('result').textContent = JSON.stringify(results);",
    "    frame.remove(); document.title = 'done'; return; }",
    "  const url = pages[i]; let done = false;",
    "  const timer = setTimeout(function() { finish('timeout'); }, 20000);",
    "  frame.onload = function() { setTimeout(function() { finish('load'); }, 500); };",
    "  function finish(how) {",
    "    if (done) return; done = true; clearTimeout(timer);",
    "    const r = {page: url, how: how};",
    "    try {",
    "      const d = frame.contentDocument;",
    "      r.title = d.title;",
    "      const imgs = Array.from(d.images);",
    "      r.images = imgs.length;",
    "      r.broken = imgs.filter(function(im) { return !(im.complete && im.naturalWidth > 0); })",
    "                     .map(function(im) { return im.getAttribute('src'); });",
    "      r.text = d.body ? d.body.innerText.length : 0;",
    "    } catch (e) { r.error = String(e); }",
    "    results.push(r); i++; next(); }",
    "  frame.src = url; }",
    "window.onload = next;",
    "</script></body></html>"), file.path(out, "checker.html"))
  # the main article at the section of its first plot
  article <- file.path(site, "articles", "quorvex.html")
  anchor <- if (file.exists(article)) {
    img <- xml2::xml_find_first(xml2::read_html(article), "(//main//img)[1]/preceding::*[self::h2 or self::h3][@id][1]")
    if (inherits(img, "xml_missing")) "" else paste0("#", xml2::xml_attr(img, "id"))
  } else ""
  writeLines(paste0(file_url(article), anchor), file.path(out, "first-plot.url"))
  cat(sprintf("check-site: %d pages, %d local links that lead nowhere\n", length(pages),
              sum(lengths(links))))
  quit(status = 0)
}

# report
dom <- paste(readLines(file.path(out, "checker-dom.html"), warn = FALSE), collapse = "\n")
json <- regmatches(dom, regexpr("(?s)<pre id=\"result\">.*?</pre>", dom, perl = TRUE))
json <- gsub("^<pre id=\"result\">|</pre>$", "", json)
json <- xml2::xml_text(xml2::read_html(paste0("<p>", json, "</p>")))
found <- if (nzchar(json)) jsonlite::fromJSON(json, simplifyVector = FALSE) else list()
links <- readRDS(file.path(out, "links.rds"))
problems <- character()
if (length(found) != length(pages))
  problems <- c(problems, sprintf("the browser reported on %d of %d pages", length(found),
                                  length(pages)))
lines <- character()
for (r in found) {
  page <- sub(paste0("^", utils::URLencode(paste0("file://", site, "/"))), "", r$page)
  bad <- c(if (!identical(r$how, "load")) sprintf("did not load (%s)", r$how),
           if (!is.null(r$error)) sprintf("could not be read: %s", r$error),
           if (!length(r$title) || !nzchar(r$title)) "has no title",
           if (isTRUE(r$text < 50)) "shows almost no text",
           if (length(r$broken)) sprintf("images not drawn: %s", paste(unlist(r$broken), collapse = ", ")),
           if (length(links[[page]])) sprintf("links to missing files: %s",
                                              paste(links[[page]], collapse = ", ")))
  lines <- c(lines, sprintf("%-45s %3d images %s", page, as.integer(r$images),
                            if (length(bad)) paste("FAILED:", paste(bad, collapse = "; ")) else "ok"))
  if (length(bad)) problems <- c(problems, sprintf("%s %s", page, paste(bad, collapse = "; ")))
}
# plots that must be there: the article's and the plot methods' examples
images <- stats::setNames(vapply(found, function(r) as.integer(r$images), 0L),
                          vapply(found, function(r) basename(r$page), ""))
need <- c("quorvex.html" = 3L, "plot.quorvex_test.html" = 3L, "residual_plot.html" = 1L)
for (p in names(need))
  if (is.na(images[p]) || images[p] < need[[p]])
    problems <- c(problems, sprintf("%s shows %s plots, fewer than %d", p,
                                    if (is.na(images[p])) "no" else images[p], need[[p]]))
for (shot in c("home.png", "first-plot.png")) {
  f <- file.path(out, shot)
  if (!file.exists(f) || file.size(f) < 10000)
    problems <- c(problems, sprintf("screenshot %s missing or blank", shot))
}
writeLines(c(lines, "", if (length(problems)) c("problems:", problems) else "no problems"),
           file.path(out, "report.txt"))
cat(lines, sep = "\n")
if (length(problems)) {
  cat("\ncheck-site: FAILED\n", paste0("  ", problems, "\n"), sep = "")
  quit(status = 1)
}
cat(sprintf("\ncheck-site: %d pages load, no broken link or image, the plots drawn; screenshots in %s\n",
            length(found), out))
