// The application root: start-up requests, the sign-in gate, the layout of the signed-in frame,
// the main-area routing and the global layers.
import { useEffect, useState } from 'react';
import DebugConsole from './components/DebugConsole';
import GpuStatusBanner from './components/GpuStatusBanner';
import { UnbuiltNoticeDialog } from './components/NotAvailable';
import ProviderSetupBanner from './components/ProviderSetupBanner';
import RuntimeSetupDialog from './components/RuntimeSetupDialog';
import SharedDialog from './components/SharedDialog';
import Toasts from './components/Toasts';
import { useProcessWideEvents } from './events/useProcessWideEvents';
import { signalReady } from './bridge';
import SelfTestPanel, { selfTestRequested } from './selftest/SelfTestPanel';
import ProjectEditorShell from './screens/editor/ProjectEditorShell';
import { CpuOcrDialog } from './screens/subtitles/CpuOcrDialog';
import HubScreen from './screens/hub/HubScreen';
import AgentPage from './screens/agent/AgentPage';
import ForceLogoutDialog from './screens/account/ForceLogoutDialog';
import NetworkOverlay from './screens/account/NetworkOverlay';
import SignInScreen from './screens/account/SignInScreen';
import { useSessionTasks } from './screens/account/useSessionTasks';
import LipSyncEditor from './screens/lipsync/LipSyncEditor';
import LipSyncProjectList from './screens/lipsync/LipSyncProjectList';
import SeriesPage from './screens/series/SeriesPage';
import { SeriesExportHost } from './screens/series/SeriesExport';
import SettingsDialog from './screens/settings/SettingsDialog';
import TranslationHome from './screens/translation/TranslationHome';
import VideoGenerationPage from './screens/video-generation/VideoGenerationPage';
import UpdateDialog from './screens/updates/UpdateDialog';
import ResourceInstallGuard from './screens/resources/ResourceInstallGuard';
import { useAccountStore } from './stores/accountStore';
import { useAIServiceStatusStore } from './stores/aiServiceStatusStore';
import { useConfigStore } from './stores/configStore';
import { useLipSyncStore } from './stores/lipSyncStore';
import { useProjectStore } from './stores/projectStore';
import { useProviderDialogStore } from './stores/providerDialogStore';
import { useResourceStore } from './stores/resourceStore';
import { useSeriesStore } from './stores/seriesStore';
import { useUpdateStore } from './stores/updateStore';
import { useViewStore } from './stores/viewStore';

// Start-up requests go out once per page, also under the development double mount.
let startupRequested = false;

function startOnce(): void {
  if (startupRequested) return;
  startupRequested = true;
  void useUpdateStore.getState().startAutomaticUpdate();
  void useConfigStore.getState().loadConfig();
  void useUpdateStore.getState().refreshAllVersions();
  void useAccountStore.getState().detectBackend();
}

function MainArea({ onOpenSettings, settingsOpen }: { onOpenSettings: () => void; settingsOpen: boolean }) {
  const view = useViewStore((s) => s.currentView);
  const project = useProjectStore((s) => s.currentProject);
  const series = useSeriesStore((s) => s.currentSeries);
  const lipSyncProject = useLipSyncStore((s) => s.currentProject);

  if (view === 'agent') return <AgentPage onOpenSettings={onOpenSettings} settingsOpen={settingsOpen} />;
  if (view === 'video-generation') return <VideoGenerationPage onOpenSettings={onOpenSettings} />;
  if (project) return <ProjectEditorShell project={project} />;
  if (series) return <SeriesPage />;
  if (view === 'hub') return <HubScreen onOpenSettings={onOpenSettings} />;
  if (view === 'lipsync') return lipSyncProject ? <LipSyncEditor /> : <LipSyncProjectList />;
  return <TranslationHome onOpenSettings={onOpenSettings} />;
}

// The main layout: for a signed-in user, or for the local user when no backend is configured (then
// nothing that needs the backend is shown).
function SignedInFrame({ withBackend }: { withBackend: boolean }) {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const providerOpen = useProviderDialogStore((s) => s.isOpen);
  const requestedProvider = useProviderDialogStore((s) => s.requestedProvider);
  const closeProviders = useProviderDialogStore((s) => s.close);
  const updateDialogOpen = useUpdateStore((s) => s.dialogOpen);
  const setupDialogOpen = useResourceStore((s) => s.setupDialogOpen);
  const selfTest = selfTestRequested(window.location);

  return (
    <>
      <div className="flex h-full flex-col bg-app text-ink">
        <div data-frame-banners className="shrink-0">
          <GpuStatusBanner />
          <ProviderSetupBanner suspended={updateDialogOpen || setupDialogOpen} />
        </div>
        <div className="min-h-0 flex-1">
          {selfTest ? (
            <div className="p-4">
              <SelfTestPanel />
            </div>
          ) : (
            <MainArea onOpenSettings={() => setSettingsOpen(true)} settingsOpen={settingsOpen} />
          )}
        </div>
      </div>
      <DebugConsole />
      <SharedDialog />
      <CpuOcrDialog />
      <SeriesExportHost />
      <UnbuiltNoticeDialog />
      <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} />
      <SettingsDialog open={providerOpen} onClose={closeProviders} providersOnly requestedProvider={requestedProvider} />
      <RuntimeSetupDialog />
      {withBackend && <NetworkOverlay />}
      {withBackend && <ForceLogoutDialog />}
      <UpdateDialog />
      <ResourceInstallGuard />
      <Toasts />
    </>
  );
}

function SignedOutFrame() {
  const verdict = useResourceStore((s) => s.hardwareEligibility);
  return (
    <>
      <SignInScreen />
      {verdict && !verdict.capable && <RuntimeSetupDialog />}
      <UpdateDialog />
      <ResourceInstallGuard />
      <SharedDialog />
      <Toasts />
    </>
  );
}

type Gate = 'waiting' | 'local' | 'signed-out' | 'signed-in';

function gateOf(s: ReturnType<typeof useAccountStore.getState>): Gate {
  if (!s.hydrated || s.backendConfigured === null) return 'waiting';
  if (!s.backendConfigured) return 'local';
  return s.isAuthenticated ? 'signed-in' : 'signed-out';
}

export default function App() {
  const gate = useAccountStore(gateOf);
  const backendConfigured = useAccountStore((s) => s.backendConfigured === true);

  useProcessWideEvents();
  useSessionTasks(backendConfigured);
  useEffect(() => {
    startOnce();
    const stopChecks = useAIServiceStatusStore.getState().startChecks();
    return () => stopChecks();
  }, []);

  // The shell holds back events until the page says it is ready. That may only be said once the
  // frame past the account gate has mounted: its screens subscribe as they mount, so an event sent
  // while the session was still being read would otherwise reach nobody. Effects run children
  // first, so every subscription of the frame exists when this one runs (the close dialog beside
  // App subscribes on the first commit).
  useEffect(() => {
    if (gate !== 'waiting') signalReady();
  }, [gate]);

  // Until the kept session is read back and the backend is known, nothing is shown: neither the
  // sign-in screen nor the main layout flashes up for a moment.
  if (gate === 'waiting') return <div className="h-full bg-app" data-testid="app-starting" />;
  if (gate === 'signed-out') return <SignedOutFrame />;
  return <SignedInFrame withBackend={gate === 'signed-in'} />;
}
