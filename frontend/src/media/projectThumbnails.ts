// The first-frame pictures of the project cards: the application makes one per project on first
// request; the page shows it through the loopback media server.
import { useEffect, useState } from 'react';
import { GetMediaURLs, GetProjectThumbnail } from '../bridge';

// Project id -> media address of its picture; kept for the page's life (a picture does not change).
const known = new Map<string, string>();
// Projects whose picture could not be made (no video, a broken file): not asked again.
const without = new Set<string>();

async function addressesFor(ids: string[]): Promise<void> {
  const paths = new Map<string, string>();
  await Promise.all(
    ids.map(async (id) => {
      try {
        const path = await GetProjectThumbnail(id);
        if (path) paths.set(id, path);
        else without.add(id);
      } catch (e) {
        without.add(id);
        console.debug('[thumbnail] none for project', id, e);
      }
    }),
  );
  if (paths.size === 0) return;
  // The media server may not be up yet; those pictures are asked again on the next visit.
  const urls = await GetMediaURLs([...paths.values()]);
  for (const [id, path] of paths) {
    if (urls[path]) known.set(id, urls[path]);
  }
}

// The picture address per project id, for the projects given; absent while unknown or missing.
export function useProjectThumbnails(projectIds: string[]): Record<string, string> {
  const key = projectIds.join('\n');
  const [urls, setUrls] = useState<Record<string, string>>(() => Object.fromEntries([...known]));

  useEffect(() => {
    const ids = key ? key.split('\n') : [];
    const missing = ids.filter((id) => !known.has(id) && !without.has(id));
    if (missing.length === 0) return;
    let stopped = false;
    addressesFor(missing)
      .catch((e) => console.debug('[thumbnail] addresses not available', e))
      .finally(() => {
        if (!stopped) setUrls(Object.fromEntries([...known]));
      });
    return () => {
      stopped = true;
    };
  }, [key]);

  return urls;
}

// A deleted project's picture is forgotten with it.
export function forgetThumbnail(projectId: string): void {
  known.delete(projectId);
  without.delete(projectId);
}
