import { describe, expect, it } from 'vitest';
import { thumbnailTiles } from './editorMedia';
import { MediaResolver, PORT_UNAVAILABLE } from './mediaResolver';

describe('media resolver', () => {
  it('asks the port again after a failure and addresses in batches of 500', async () => {
    const ports = [0, 4321];
    const batches: string[][] = [];
    const r = new MediaResolver({
      GetVideoServerPort: async () => ports.shift() ?? 4321,
      GetMediaURLs: async (paths) => {
        batches.push(paths);
        return Object.fromEntries(paths.filter((p) => !p.includes('gone')).map((p) => [p, `http://127.0.0.1:4321/media/t?v=1-2#${p}`]));
      },
    });
    await expect(r.resolveAll(['/a.mp4'])).rejects.toThrow(PORT_UNAVAILABLE);
    const paths = Array.from({ length: 1001 }, (_, i) => `/m/${i}.wav`);
    await r.resolveAll(['', '/gone.mp4', ...paths, '/m/0.wav']);
    expect(batches.map((b) => b.length)).toEqual([500, 500, 2]);
    expect(r.urlFor('/m/7.wav')).toBe('http://127.0.0.1:4321/media/t?v=1-2#/m/7.wav');
    expect(r.urlFor('/m/7.wav', 'r 1')).toBe('http://127.0.0.1:4321/media/t?v=1-2#/m/7.wav&revision=r%201');
    expect(r.urlFor('/gone.mp4')).toBe('');
    expect(r.urlFor('/never-asked.mp4')).toBe('');
  });
});

describe('timeline thumbnails', () => {
  it('cuts the clip into tiles of about 40 px and picks the frame in the middle of each', () => {
    const tiles = thumbnailTiles({
      clipWidth: 200,
      clipLeft: 0,
      visibleLeft: 0,
      visibleRight: 1000,
      clipDuration: 20,
      clipOffset: 0,
      speed: 1,
      frameCount: 10,
    });
    expect(tiles.map((t) => [t.left, t.width, t.frame])).toEqual([
      [0, 40, 1],
      [40, 40, 3],
      [80, 40, 5],
      [120, 40, 7],
      [160, 40, 9],
    ]);
  });

  it('draws only tiles near the visible stretch and clamps frames to the list', () => {
    const tiles = thumbnailTiles({
      clipWidth: 4000,
      clipLeft: 0,
      visibleLeft: 2000,
      visibleRight: 2100,
      clipDuration: 100,
      clipOffset: 10,
      speed: 2,
      frameCount: 30,
    });
    expect(tiles[0].index).toBe(46);
    expect(tiles.at(-1)!.index).toBe(56);
    expect(tiles.every((t) => t.frame === 29)).toBe(true);
    expect(thumbnailTiles({ clipWidth: 0, clipLeft: 0, visibleLeft: 0, visibleRight: 10, clipDuration: 5, clipOffset: 0, speed: 1, frameCount: 3 })).toEqual([
      { index: 0, left: 0, width: 0.01, frame: 1 },
    ]);
  });
});
