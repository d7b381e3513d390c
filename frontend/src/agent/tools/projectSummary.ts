// What the project tools tell the model about a project: its identity, state, media and counts,
// without the subtitle lines and timeline (the full record goes only into the tool's details).
import type { AnalysisStepState, Project } from '../../types/models';

export interface ProjectSummary {
  id: string;
  name: string;
  status: string;
  videoPath: string;
  proxyVideoPath: string;
  vocalAudioPath: string;
  bgmAudioPath: string;
  srcLang: string;
  tgtLang: string;
  targetLangs: string[];
  translateStep: string;
  analysisSteps: Record<string, AnalysisStepState>;
  subtitleCount: number;
  dubbedSegmentCount: number;
  speakers: string[];
}

export function summarizeProject(p: Project): ProjectSummary {
  const speech = (p.subtitles ?? []).filter((s) => s && !s.isBgm);
  const speakers: string[] = [];
  for (const s of speech) if (s.speakerId && !speakers.includes(s.speakerId)) speakers.push(s.speakerId);
  return {
    id: p.id,
    name: p.name ?? '',
    status: p.status ?? '',
    videoPath: p.videoPath ?? '',
    proxyVideoPath: p.proxyVideoPath ?? '',
    vocalAudioPath: p.vocalAudioPath ?? '',
    bgmAudioPath: p.bgmAudioPath ?? '',
    srcLang: p.srcLang ?? '',
    tgtLang: p.tgtLang ?? '',
    targetLangs: p.targetLangs ?? [],
    translateStep: p.translateStep ?? '',
    analysisSteps: p.analysisSteps ?? {},
    subtitleCount: speech.length,
    dubbedSegmentCount: speech.filter((s) => !!s.cloneAudioPath).length,
    speakers,
  };
}
