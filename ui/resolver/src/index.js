// The network client module; its pieces land here as they are built.
export const ready = true;
export { filesFromCar, carRoot, fileFromCar } from './archive.js';
export { fetchSite } from './fetch-site.js';
export { packFolder } from './pack.js';
