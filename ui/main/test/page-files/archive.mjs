// The page's archive.js: reading, checking and fetching site archives.
export { carRoot, fileFromCar, filesFromCar } from '../../../net/sites/archive.js';
export { fetchSite } from '../../../net/sites/fetch.js';
