// Copies the run-time files of the npm packages the page uses from
// node_modules/ (installed by `npm ci` from package-lock.json) into page/vendor/,
// the folder the dashboard serves. The copies are committed, so building the
// project needs neither npm nor the registry; run this after changing the
// pinned version, and commit the result.
'use strict';
const fs = require('fs');
const path = require('path');

const here = __dirname;
const vendor = path.join(here, 'page', 'vendor');
const files = [
  ['uplot/dist/uPlot.iife.min.js', 'uPlot.iife.min.js'],
  ['uplot/dist/uPlot.min.css', 'uPlot.min.css'],
  ['uplot/LICENSE', 'uPlot.LICENSE'],
];

fs.mkdirSync(vendor, { recursive: true });
for (const [from, to] of files) {
  const source = path.join(here, 'node_modules', from);
  if (!fs.existsSync(source)) {
    console.error(`build-page: ${source} is missing; run "npm ci --ignore-scripts" in ${here} first`);
    process.exit(1);
  }
  fs.copyFileSync(source, path.join(vendor, to));
  console.log(`build-page: ${from} -> page/vendor/${to}`);
}
