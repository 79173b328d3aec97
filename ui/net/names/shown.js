// The made-up two-word name every address has, shown for people without a name; and which held
// names a key is shown by.
import { shownNameOrder } from './replay.js';

export const ADJECTIVES = Object.freeze([
  'amber', 'ancient', 'arctic', 'ashen', 'autumn', 'azure', 'bold', 'brave', 'breezy', 'bright',
  'brisk', 'bronze', 'calm', 'candid', 'carmine', 'cedar', 'chalk', 'cheerful', 'clever', 'cloudy',
  'cobalt', 'copper', 'coral', 'cosmic', 'crimson', 'crisp', 'curious', 'dapper', 'daring', 'dawn',
  'deep', 'dusky', 'eager', 'early', 'earnest', 'ebony', 'electric', 'elder', 'emerald', 'even',
  'fair', 'fallow', 'feathered', 'fern', 'fervent', 'fiery', 'flint', 'floral', 'fluent', 'foggy',
  'frank', 'frosty', 'gallant', 'gentle', 'gilded', 'glacial', 'gleaming', 'golden', 'graceful',
  'granite', 'grassy', 'green', 'hardy', 'hazel', 'hidden', 'hollow', 'honest', 'humble', 'icy',
  'indigo', 'inland', 'iron', 'ivory', 'jade', 'jolly', 'keen', 'kind', 'lapis', 'late',
  'lavender', 'leafy', 'lemon', 'lilac', 'limber', 'lively', 'lone', 'lucid', 'lucky', 'lunar',
  'maple', 'marble', 'meadow', 'mellow', 'merry', 'midnight', 'mild', 'misty', 'modest', 'mossy',
  'muted', 'nimble', 'noble', 'north', 'oaken', 'ocean', 'olive', 'onyx', 'opal', 'orchid', 'pale',
  'patient', 'pearl', 'pebble', 'pine', 'plain', 'plucky', 'polar', 'proud', 'quick', 'quiet',
  'rapid', 'rare', 'ready', 'regal', 'restful', 'river', 'rocky', 'rosy', 'royal', 'ruby',
  'rustic', 'sable', 'saffron', 'sage', 'salty', 'sandy', 'scarlet', 'serene', 'shady', 'sharp',
  'shining', 'silent', 'silver', 'simple', 'sleek', 'slow', 'smoky', 'snowy', 'solar', 'solid',
  'sober', 'south', 'spare', 'spry', 'starry', 'steady', 'stone', 'stormy', 'sturdy', 'sunny',
  'swift', 'tall', 'tawny', 'tender', 'thistle', 'tidal', 'timber', 'tranquil', 'true', 'twilight',
  'umber', 'upland', 'valiant', 'velvet', 'vernal', 'violet', 'vivid', 'warm', 'wary', 'wild',
  'windy', 'winter', 'wise', 'witty', 'wooden', 'woolly', 'young', 'zealous', 'zesty', 'amiable',
  'balmy', 'bashful', 'blithe', 'boreal', 'bramble', 'brindle', 'buoyant', 'canny', 'cinder',
  'clover', 'coastal', 'dappled', 'dewy', 'dune', 'dusty', 'elfin', 'fabled', 'fawn', 'fleet',
  'frugal', 'gusty', 'harbor', 'heather', 'hearty', 'highland', 'honeyed', 'jasper', 'kindly',
  'lanky', 'lofty', 'mirthful', 'nomad', 'nutmeg', 'orange', 'pastel', 'peppy', 'prairie',
  'quaint', 'radiant', 'russet', 'rugged', 'sepia', 'spruce', 'stellar', 'sylvan', 'teal',
  'thrifty', 'topaz', 'verdant', 'wandering', 'agile', 'airy', 'briny', 'burnished', 'citrine',
  'dauntless', 'dreamy', 'feral', 'frosted', 'glossy', 'hushed', 'limpid', 'moonlit', 'placid',
  'sunlit', 'tidy',
]);
export const NOUNS = Object.freeze([
  'acorn', 'alder', 'anchor', 'antler', 'apple', 'arch', 'aspen', 'badger', 'basin', 'bay',
  'beacon', 'bear', 'beaver', 'bee', 'birch', 'bison', 'bloom', 'boulder', 'bramble', 'brook',
  'buck', 'canyon', 'cardinal', 'cedar', 'cliff', 'cloud', 'comet', 'condor', 'coral', 'cormorant',
  'cove', 'crane', 'creek', 'crow', 'dale', 'deer', 'delta', 'dolphin', 'dove', 'dune', 'eagle',
  'egret', 'elk', 'elm', 'ember', 'falcon', 'fern', 'finch', 'fjord', 'flame', 'fox', 'frog',
  'gale', 'garnet', 'gazelle', 'geyser', 'glade', 'glen', 'goose', 'grove', 'gull', 'hare',
  'harbor', 'hawk', 'heath', 'heron', 'hill', 'hollow', 'horizon', 'ibis', 'island', 'ivy', 'jay',
  'juniper', 'kestrel', 'kite', 'lake', 'lantern', 'lark', 'laurel', 'leaf', 'lily', 'linden',
  'lion', 'lynx', 'magpie', 'mallard', 'maple', 'marsh', 'meadow', 'mesa', 'mink', 'moon', 'moose',
  'moss', 'moth', 'nest', 'newt', 'nightjar', 'oak', 'ocelot', 'orca', 'oriole', 'osprey', 'otter',
  'owl', 'panther', 'pebble', 'pelican', 'pepper', 'petrel', 'pike', 'pine', 'plover', 'pond',
  'poplar', 'prairie', 'puffin', 'quail', 'quartz', 'rain', 'raven', 'reed', 'ridge', 'river',
  'robin', 'rook', 'rowan', 'sage', 'salmon', 'sand', 'sparrow', 'spring', 'spruce', 'star',
  'stoat', 'stone', 'stork', 'stream', 'summit', 'swallow', 'swan', 'swift', 'sycamore', 'tern',
  'thicket', 'thistle', 'thrush', 'tide', 'tiger', 'trail', 'trout', 'tulip', 'tundra', 'valley',
  'vine', 'vole', 'walrus', 'warbler', 'wave', 'willow', 'wolf', 'wren', 'yarrow', 'yew', 'zephyr',
  'abbey', 'amber', 'arbor', 'aurora', 'bluff', 'brier', 'ostrel', 'cascade', 'cinder', 'clover',
  'cobble', 'crest', 'cypress', 'dahlia', 'dawn', 'dusk', 'estuary', 'fennel', 'fescue', 'firefly',
  'flint', 'floe', 'glacier', 'gorge', 'granite', 'gully', 'hazel', 'hedge', 'hemlock', 'hyacinth',
  'iris', 'jackal', 'jasmine', 'kelp', 'knoll', 'lagoon', 'larch', 'ledge', 'lichen', 'lotus',
  'marten', 'meteor', 'mistral', 'nebula', 'nettle', 'oasis', 'orchid', 'peak', 'pinion', 'plume',
  'quill', 'rapids', 'reef', 'saffron', 'savanna', 'shoal', 'sierra', 'sorrel', 'spire', 'squall',
  'steppe', 'sumac', 'talon', 'thyme', 'timber', 'torrent', 'umber', 'vale', 'verbena', 'violet',
  'whirl', 'wisteria', 'yucca', 'zinnia', 'albatross', 'bobcat', 'caribou', 'chamois', 'coyote',
  'falconet', 'grouse', 'heronry', 'ibex', 'lemming', 'marmot', 'narwhal', 'pika', 'skylark',
  'sandpiper', 'wombat',
]);
const ADJ = new Set(ADJECTIVES);
const NOUN = new Set(NOUNS);

// The same two words for the same address everywhere; any other text as it is.
export function friendlyName(address) {
  const hex = String(address).toLowerCase().replace(/^0x/, '');
  if (!/^[0-9a-f]{40}$/.test(hex)) return address;
  const a = parseInt(hex.slice(36, 38), 16);
  const n = parseInt(hex.slice(38, 40), 16);
  return `${ADJECTIVES[a % ADJECTIVES.length]}-${NOUNS[n % NOUNS.length]}`;
}

// A held name that reads like a made-up one would pass someone off as somebody else.
export function madeUp(name) {
  const parts = String(name).toLowerCase().split('-');
  return parts.length === 2 && ADJ.has(parts[0]) && NOUN.has(parts[1]);
}

const lower = (a) => String(a ?? '').toLowerCase();

// A name counts for its owner when held, unlocked, not made up, and pointing nowhere else.
function counts(x) {
  if (!x?.owner || x.pending || x.expired || x.locked || madeUp(x.name)) return false;
  return x.addr === undefined || x.addr === null || lower(x.addr) === lower(x.owner);
}
const hasAddr = (x) => x.addr !== undefined && x.addr !== null;

// The names that count for the address, earliest claimed first, and the one it is shown by.
export function heldBy(names, address) {
  const me = lower(address);
  const all = Object.keys(names).map((n) => ({ ...names[n], name: n })).filter(counts).sort(shownNameOrder);
  const mine = all.filter((x) => lower(x.owner) === me);
  const withAddr = mine.find(hasAddr);
  const shown = (withAddr ?? mine[0])?.name ?? null;
  return { shown, names: mine.map((x) => ({ name: x.name, own: hasAddr(x) })) };
}
