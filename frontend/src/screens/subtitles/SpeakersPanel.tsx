// The "说话人" tab: the speakers of the spoken lines with their names, renamed in place.
import { useEffect, useState } from 'react';
import { UserRound, Wand2 } from 'lucide-react';
import { UpdateSpeaker } from '../../bridge/subtitleMethods';
import { Button, TextInput } from '../../components/ui';
import { UnbuiltNote } from '../../components/NotAvailable';
import { showUnbuiltNotice } from '../../stores/unbuiltNoticeStore';
import type { Project } from '../../types/models';
import { patchOpenProject } from './projectCopy';
import { projectSpeakers, type Speaker } from './speakers';

function SpeakerRow({ project, speaker, lines }: { project: Project; speaker: Speaker; lines: number }) {
  const [name, setName] = useState(speaker.name);
  useEffect(() => setName(speaker.name), [speaker.name]);
  const commit = () => {
    const next = name.trim();
    if (!next || next === speaker.name) {
      setName(speaker.name);
      return;
    }
    patchOpenProject(project.id, (p) => ({
      ...p,
      subtitles: (p.subtitles ?? []).map((s) => (s.speakerId === speaker.id ? { ...s, speakerName: next } : s)),
    }));
    UpdateSpeaker(project.id, speaker.id, next).catch((e) => console.error('Failed to rename speaker:', e));
  };
  return (
    <li className="flex items-center gap-2.5 border-b border-line px-3 py-2.5" data-testid="speaker-row">
      <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-accent-soft text-accent">
        <UserRound className="h-4 w-4" />
      </span>
      <div className="min-w-0 flex-1">
        <TextInput
          value={name}
          aria-label={`说话人名称 ${speaker.id}`}
          onChange={(e) => setName(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
          }}
          className="h-8"
        />
        <p className="mt-0.5 truncate font-mono text-[10px] text-ink-3">
          {speaker.id} · {lines} 条
        </p>
      </div>
      <Button size="sm" variant="subtle" onClick={() => showUnbuiltNotice('统一配音')}>
        <Wand2 className="h-3.5 w-3.5" /> 统一配音
      </Button>
    </li>
  );
}

export function SpeakersPanel({ project }: { project: Project }) {
  const items = (project.subtitles ?? []).filter((s) => !s.isBgm);
  const speakers = projectSpeakers(items);
  if (speakers.length === 0) {
    return <div className="px-6 py-12 text-center text-sm text-ink-3">暂无说话人</div>;
  }
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <UnbuiltNote className="border-b border-line px-3 py-2">说话人统一配音暂未开放</UnbuiltNote>
      <ul className="min-h-0 flex-1 overflow-y-auto" data-testid="speakers-panel" aria-label="说话人">
        {speakers.map((s) => (
          <SpeakerRow key={s.id} project={project} speaker={s} lines={items.filter((i) => i.speakerId === s.id).length} />
        ))}
      </ul>
    </div>
  );
}
