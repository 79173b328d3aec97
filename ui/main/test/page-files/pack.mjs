// The page's pack.js: packing a folder into a site.
export { packFolder } from '../../../net/sites/pack.js';
