// The named icon set: line icons from lucide, plus our own brand glyphs.
import { Dynamic } from "solid-js/web";
import { Show } from "solid-js";
import type { Component } from "solid-js";
import type { LucideProps } from "lucide-solid";
import LAccessibility from "lucide-solid/icons/accessibility";
import LArrowLeft from "lucide-solid/icons/arrow-left";
import LArrowRight from "lucide-solid/icons/arrow-right";
import LBookOpen from "lucide-solid/icons/book-open";
import LChartColumn from "lucide-solid/icons/chart-column";
import LCheck from "lucide-solid/icons/check";
import LChevronDown from "lucide-solid/icons/chevron-down";
import LChevronLeft from "lucide-solid/icons/chevron-left";
import LChevronRight from "lucide-solid/icons/chevron-right";
import LCircleAlert from "lucide-solid/icons/circle-alert";
import LCircleArrowUp from "lucide-solid/icons/circle-arrow-up";
import LCircleCheck from "lucide-solid/icons/circle-check";
import LCircleX from "lucide-solid/icons/circle-x";
import LClipboard from "lucide-solid/icons/clipboard";
import LClipboardPaste from "lucide-solid/icons/clipboard-paste";
import LCopy from "lucide-solid/icons/copy";
import LCpu from "lucide-solid/icons/cpu";
import LCrown from "lucide-solid/icons/crown";
import LDownload from "lucide-solid/icons/download";
import LExternalLink from "lucide-solid/icons/external-link";
import LEye from "lucide-solid/icons/eye";
import LEyeOff from "lucide-solid/icons/eye-off";
import LFileText from "lucide-solid/icons/file-text";
import LFolder from "lucide-solid/icons/folder";
import LGauge from "lucide-solid/icons/gauge";
import LGem from "lucide-solid/icons/gem";
import LGlobe from "lucide-solid/icons/globe";
import LInfo from "lucide-solid/icons/info";
import LKeyboard from "lucide-solid/icons/keyboard";
import LLightbulb from "lucide-solid/icons/lightbulb";
import LLoaderCircle from "lucide-solid/icons/loader-circle";
import LLock from "lucide-solid/icons/lock";
import LLogIn from "lucide-solid/icons/log-in";
import LLogOut from "lucide-solid/icons/log-out";
import LMail from "lucide-solid/icons/mail";
import LMegaphone from "lucide-solid/icons/megaphone";
import LMenu from "lucide-solid/icons/menu";
import LMessageSquare from "lucide-solid/icons/message-square";
import LMic from "lucide-solid/icons/mic";
import LMicOff from "lucide-solid/icons/mic-off";
import LMonitor from "lucide-solid/icons/monitor";
import LMousePointerClick from "lucide-solid/icons/mouse-pointer-click";
import LPartyPopper from "lucide-solid/icons/party-popper";
import LRefreshCw from "lucide-solid/icons/refresh-cw";
import LRocket from "lucide-solid/icons/rocket";
import LSave from "lucide-solid/icons/save";
import LScrollText from "lucide-solid/icons/scroll-text";
import LSearch from "lucide-solid/icons/search";
import LSend from "lucide-solid/icons/send";
import LSettings from "lucide-solid/icons/settings";
import LShieldAlert from "lucide-solid/icons/shield-alert";
import LShieldCheck from "lucide-solid/icons/shield-check";
import LSlidersHorizontal from "lucide-solid/icons/sliders-horizontal";
import LStar from "lucide-solid/icons/star";
import LTag from "lucide-solid/icons/tag";
import LTimer from "lucide-solid/icons/timer";
import LTriangleAlert from "lucide-solid/icons/triangle-alert";
import LUpload from "lucide-solid/icons/upload";
import LUser from "lucide-solid/icons/user";
import LWrench from "lucide-solid/icons/wrench";
import LX from "lucide-solid/icons/x";
import LAudioLines from "lucide-solid/icons/audio-lines";
import LCircleDot from "lucide-solid/icons/circle-dot";
import LShare from "lucide-solid/icons/share";

const LINE_ICONS = {
  check: LCheck,
  "check-circle": LCircleCheck,
  close: LX,
  "x-circle": LCircleX,
  warning: LTriangleAlert,
  error: LCircleAlert,
  tip: LLightbulb,
  info: LInfo,
  celebrate: LPartyPopper,
  spinner: LLoaderCircle,
  speed: LGauge,
  "menu-open": LMenu,
  "menu-close": LX,
  "chevron-down": LChevronDown,
  "chevron-left": LChevronLeft,
  "chevron-right": LChevronRight,
  "arrow-left": LArrowLeft,
  "arrow-right": LArrowRight,
  "external-link": LExternalLink,
  search: LSearch,
  globe: LGlobe,
  mic: LMic,
  "mic-off": LMicOff,
  "audio-input": LAudioLines,
  recording: LCircleDot,
  output: LShare,
  keyboard: LKeyboard,
  alias: LTag,
  monitor: LMonitor,
  cpu: LCpu,
  "mouse-click": LMousePointerClick,
  tool: LWrench,
  clipboard: LClipboard,
  copy: LCopy,
  paste: LClipboardPaste,
  save: LSave,
  book: LBookOpen,
  folder: LFolder,
  "file-text": LFileText,
  send: LSend,
  upload: LUpload,
  download: LDownload,
  timer: LTimer,
  user: LUser,
  login: LLogIn,
  logout: LLogOut,
  settings: LSettings,
  sliders: LSlidersHorizontal,
  lock: LLock,
  eye: LEye,
  "eye-off": LEyeOff,
  mail: LMail,
  message: LMessageSquare,
  premium: LGem,
  rocket: LRocket,
  star: LStar,
  crown: LCrown,
  megaphone: LMegaphone,
  "usage-stats": LChartColumn,
  "update-available": LCircleArrowUp,
  "release-notes": LScrollText,
  refresh: LRefreshCw,
  "shield-warning": LShieldAlert,
  "shield-ok": LShieldCheck,
  accessibility: LAccessibility,
} satisfies Record<string, Component<LucideProps>>;

interface BrandGlyph {
  label: string;
  color: string | null; // null: monochrome, drawn in the current text colour
  path: string;
}

const BRAND_GLYPHS = {
  "brand-discord": {
    label: "Discord",
    color: "#5865F2",
    path: "M19.5 5.3A17 17 0 0 0 15.3 4l-.5 1.1a15.7 15.7 0 0 0-5.6 0L8.7 4a17 17 0 0 0-4.2 1.3C1.8 9.3 1.1 13.2 1.4 17a17 17 0 0 0 5.2 2.6l1.1-1.8a11 11 0 0 1-1.8-.9l.4-.3a12.2 12.2 0 0 0 11.4 0l.4.3c-.6.4-1.2.7-1.8.9l1.1 1.8a17 17 0 0 0 5.2-2.6c.4-4.4-.7-8.3-3.1-11.7zM8.5 14.7c-1 0-1.9-1-1.9-2.1s.8-2.1 1.9-2.1 1.9 1 1.9 2.1-.8 2.1-1.9 2.1zm7 0c-1 0-1.9-1-1.9-2.1s.8-2.1 1.9-2.1 1.9 1 1.9 2.1-.8 2.1-1.9 2.1z",
  },
  "brand-linkedin": {
    label: "LinkedIn",
    color: "#0A66C2",
    path: "M4 3h16a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zm2.5 7v8h2.6v-8zm1.3-4a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zM11 10v8h2.6v-4.2c0-1.2.6-1.8 1.5-1.8s1.3.6 1.3 1.8V18H19v-4.9c0-2.3-1.2-3.3-2.9-3.3-1.3 0-2 .6-2.5 1.2V10z",
  },
  "brand-x": {
    label: "X",
    color: null,
    path: "M17.8 3h3.1l-6.8 7.7L22 21h-6.2l-4.9-6.4L5.3 21H2.2l7.2-8.3L2 3h6.4l4.4 5.8zm-1.1 16.2h1.7L7.4 4.7H5.6z",
  },
  "brand-windows": {
    label: "Windows",
    color: "#0078D4",
    path: "M3 5.5 10.5 4.5v7H3zM11.5 4.3 21 3v8.5h-9.5zM3 12.5h7.5v7L3 18.5zM11.5 12.5H21V21l-9.5-1.3z",
  },
  "brand-linux": {
    label: "Linux",
    color: "#FCC624",
    path: "M12 2c-2.2 0-3.5 1.9-3.5 4.3 0 1.4.3 2.3-.6 3.6C6.5 12 5 14.3 5 16.6c0 .6.1 1.1.3 1.6-.9.4-1.8 1-1.8 1.8 0 1 1.6 1.5 3.6 2 1 .2 1.8 0 2.3-.6.8.2 1.7.3 2.6.3s1.8-.1 2.6-.3c.5.6 1.3.8 2.3.6 2-.5 3.6-1 3.6-2 0-.8-.9-1.4-1.8-1.8.2-.5.3-1 .3-1.6 0-2.3-1.5-4.6-2.9-6.7-.9-1.3-.6-2.2-.6-3.6C15.5 3.9 14.2 2 12 2z",
  },
  "brand-apple": {
    label: "Apple",
    color: null,
    path: "M16.4 12.6c0-2.4 2-3.6 2.1-3.7a4.6 4.6 0 0 0-3.6-2c-1.5-.2-3 .9-3.8.9s-2-.9-3.3-.8a4.9 4.9 0 0 0-4.1 2.5c-1.8 3-.5 7.6 1.2 10.1.9 1.2 1.9 2.6 3.2 2.5 1.3 0 1.8-.8 3.3-.8s2 .8 3.3.8c1.4 0 2.3-1.2 3.1-2.5a11 11 0 0 0 1.4-2.9 4.4 4.4 0 0 1-2.8-4.1zM14 5.4a4.4 4.4 0 0 0 1-3.4 4.6 4.6 0 0 0-3 1.5 4.3 4.3 0 0 0-1.1 3.2A3.8 3.8 0 0 0 14 5.4z",
  },
  "brand-google": {
    label: "Google",
    color: "#4285F4",
    path: "M21.6 12.2c0-.7-.1-1.4-.2-2H12v3.8h5.4a4.6 4.6 0 0 1-2 3v2.5h3.2c1.9-1.7 3-4.3 3-7.3zM12 22c2.7 0 5-.9 6.6-2.4l-3.2-2.5c-.9.6-2 1-3.4 1-2.6 0-4.8-1.8-5.6-4.1H3.1v2.6A10 10 0 0 0 12 22zM6.4 14c-.2-.6-.3-1.3-.3-2s.1-1.4.3-2V7.4H3.1a10 10 0 0 0 0 9.2zM12 6c1.5 0 2.8.5 3.8 1.5l2.9-2.9A10 10 0 0 0 3.1 7.4L6.4 10C7.2 7.7 9.4 6 12 6z",
  },
  "brand-facebook": {
    label: "Facebook",
    color: "#0866FF",
    path: "M24 12a12 12 0 1 0-13.9 11.9v-8.4H7.1V12h3V9.4c0-3 1.8-4.7 4.5-4.7 1.3 0 2.7.2 2.7.2v2.9h-1.5c-1.5 0-2 .9-2 1.9V12h3.3l-.5 3.5h-2.8v8.4A12 12 0 0 0 24 12z",
  },
} satisfies Record<string, BrandGlyph>;

export type LineIconName = keyof typeof LINE_ICONS;
export type BrandIconName = keyof typeof BRAND_GLYPHS;
export type IconName = LineIconName | BrandIconName;

export const ICON_NAMES = [...Object.keys(LINE_ICONS), ...Object.keys(BRAND_GLYPHS)] as IconName[];

export interface IconProps {
  name: IconName;
  size?: number | string;
  strokeWidth?: number;
  color?: string;
  ariaLabel?: string;
  class?: string;
}

function isBrand(name: string): name is BrandIconName {
  return name in BRAND_GLYPHS;
}

export function Icon(props: IconProps) {
  return (
    <Show
      when={isBrand(props.name)}
      fallback={
        <Show when={LINE_ICONS[props.name as LineIconName]}>
          {(component) => (
            <Dynamic
              component={component()}
              size={typeof props.size === "string" ? props.size : (props.size ?? 16)}
              stroke-width={props.strokeWidth ?? 2}
              color={props.color ?? "currentColor"}
              class={props.class}
              aria-hidden={props.ariaLabel ? undefined : "true"}
              aria-label={props.ariaLabel}
              role={props.ariaLabel ? "img" : undefined}
            />
          )}
        </Show>
      }
    >
      {(() => {
        const glyph: BrandGlyph = BRAND_GLYPHS[props.name as BrandIconName];
        const size = () =>
          typeof props.size === "number" ? `${props.size}px` : (props.size ?? "16px");
        return (
          <svg
            role="img"
            viewBox="0 0 24 24"
            width={size()}
            height={size()}
            class={props.class}
            aria-label={props.ariaLabel ?? glyph.label}
            fill={props.color ?? glyph.color ?? "currentColor"}
          >
            <title>{props.ariaLabel ?? glyph.label}</title>
            <path d={glyph.path} fill-rule="evenodd" />
          </svg>
        );
      })()}
    </Show>
  );
}
